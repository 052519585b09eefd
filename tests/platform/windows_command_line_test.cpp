// Windows command lines, checked on every system: each argument list goes
// through the line builder and back through a parser that follows the
// documented rules of CommandLineToArgvW and the C runtime, and must come back
// unchanged; a batch file never gets cmd.exe's special characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows_command_line.h"

namespace {

// Splits a command line the way a Windows program's C runtime does
// (CommandLineToArgvW agrees on every line the builder writes):
// - arguments are separated by spaces and tabs outside double quotes;
// - the program name (the first argument) ends at the first space or tab
//   outside quotes, and its backslashes are plain characters;
// - elsewhere, 2n backslashes before a double quote give n backslashes and
//   the quote opens or closes a quoted part; 2n+1 give n and a literal quote;
//   backslashes before anything else stay as they are;
// - inside a quoted part, two double quotes give one literal quote.
std::vector<std::string> parseWindowsCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [&](size_t at) { return at < n && (line[at] == ' ' || line[at] == '\t'); };

  std::string program;
  bool quoted = false;
  for (; i < n && (quoted || !blank(i)); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else program += line[i];
  }
  args.push_back(program);

  for (;;) {
    while (blank(i)) ++i;
    if (i >= n) break;
    std::string arg;
    quoted = false;
    while (i < n && (quoted || !blank(i))) {
      if (line[i] == '\\') {
        size_t count = 0;
        while (i < n && line[i] == '\\') ++count, ++i;
        if (i < n && line[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

using Args = std::vector<std::string>;

// The parser itself, on the examples that document these rules.
TEST(WindowsCommandLine, TheParserFollowsTheDocumentedRules) {
  const struct {
    std::string line;
    Args args;
  } cases[] = {
      {R"(prog "abc" d e)", {"prog", "abc", "d", "e"}},
      {R"(prog a\\\b d"e f"g h)", {"prog", R"(a\\\b)", "de fg", "h"}},
      {R"(prog a\\\"b c d)", {"prog", R"(a\"b)", "c", "d"}},
      {R"(prog a\\\\"b c" d e)", {"prog", R"(a\\b c)", "d", "e"}},
      {R"(prog a"b"" c d)", {"prog", R"(ab" c d)"}},
      {"\"C:\\Program Files\\tool.exe\"\t x  \"\"", {"C:\\Program Files\\tool.exe", "x", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWindowsCommandLine(c.line), c.args) << c.line;
}

// Every argument list comes back from the child's parser as it was sent.
TEST(WindowsCommandLine, ArgumentsSurviveTheRoundTrip) {
  const Args cases[] = {
      {"prog"},
      {"prog", ""},
      {"prog", "", "", "x", ""},
      {"prog", "plain", "two words", " leading", "trailing ", "   "},
      {"prog", "tab\there", "\t", "line\nbreak", "vertical\vtab"},
      {"prog", "\"", "\"\"", "say \"hi\"", "\"quoted start", "end quoted\""},
      {"prog", "\\", "\\\\", "trailing\\", "trailing\\\\", "C:\\dir\\", "C:\\Program Files\\x\\"},
      {"prog", "\\\"", "a\\\"b", "a\\\\\"b", "a\\\\\\\"b c", "\\\\server\\share\\\"x\\\""},
      {"prog", "back\\slash inside", "no\\quote\\here", "end with space and slash \\"},
      {"prog", "& | < > ^ %PATH% !x! ; $HOME `x`", "gr\xC3\xBC\xC3\x9F" "e", "\xE2\x80\x94 dash"},
      {"C:\\Program Files\\Morva\\tool.exe", "--flag=a b", "-x"},
  };
  for (const auto& args : cases) {
    const std::string line = platform::windowsCommandLine(args);
    EXPECT_EQ(parseWindowsCommandLine(line), args) << line;
  }
}

// What the child receives, byte for byte: arguments without blanks or quotes
// go as they are (backslashes included), others in quotes.
TEST(WindowsCommandLine, TheLineIsQuotedOnlyWhereItMustBe) {
  EXPECT_EQ(platform::windowsCommandLine({"git", "log", "C:\\dir\\", "a b", "", "x\"y", "a b\\"}),
            R"(git log C:\dir\ "a b" "" "x\"y" "a b\\")");
}

TEST(WindowsCommandLine, BatchFilesAreKnownByTheirName) {
  const struct {
    std::string path;
    bool batch;
  } cases[] = {
      {"C:\\tools\\run.bat", true},   {"C:\\tools\\RUN.CMD", true},    {"run.Bat", true},
      {"C:/tools/run.cmd", true},     {"C:run.bat", true},             {"C:\\tools\\run.bat. . ", true},
      {"C:\\tools\\run.exe", false},  {"C:\\tools.bat\\run.exe", false}, {"C:\\tools\\bat", false},
      {"C:\\tools\\.bat", false},     {"C:\\tools\\run.bat.exe", false}, {"run.batch", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::isBatchFile(c.path), c.batch) << c.path;
}

// cmd.exe reads the line with rules of its own: variables expand and commands
// split even inside quotes, so no argument may carry what it acts on.
TEST(WindowsCommandLine, BatchFileArgumentsNeverReachCmdsSpecialCharacters) {
  auto safe = platform::batchCommandLine("C:\\Program Files\\run.bat", {"run", "plain", "two words", "", "C:\\dir\\"});
  ASSERT_TRUE(safe) << safe.error();
  EXPECT_EQ(*safe, R"(cmd.exe /d /c ""C:\Program Files\run.bat" plain "two words" "" C:\dir\")");

  for (const std::string bad : {"a&b", "a|b", "a<b", "a>b", "a^b", "%PATH%", "!x!", "say \"hi\"", "(x)", "a)b",
                                "line\nbreak", "line\rbreak", "\"", "%"}) {
    auto refused = platform::batchCommandLine("C:\\tools\\run.cmd", {"run", "fine", bad});
    ASSERT_FALSE(refused) << bad << " gave " << *refused;
    EXPECT_EQ(refused.error(), "exec: \"run\": batch file argument with special characters: " + bad);
  }
}

}  // namespace
