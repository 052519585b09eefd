// The studio's pure pieces: escapes, base64, languages, git status parsing,
// token masking, the page markers and the output limit.
#include <gtest/gtest.h>

#include "studio/escape.h"
#include "studio/repos.h"
#include "studio/utilities.h"

using namespace studio;

TEST(StudioEscape, PathSegmentsAndQueryValues) {
  // Space, "/", "?", "#", "%", ";" and "," become %XX, while "+:@=&$~_.-" stay as they are.
  EXPECT_EQ(pathSegmentEscape("a b/c?d#e%f+g:h@i=j&k$l;m,n~o_p.q-r"),
            "a%20b%2Fc%3Fd%23e%25f+g:h@i=j&k$l%3Bm%2Cn~o_p.q-r");
  // Each byte of a multi-byte sequence is escaped on its own, in upper-case hex.
  EXPECT_EQ(pathSegmentEscape("\xC3\xA9"), "%C3%A9");
  // In query values a space becomes "+", while "+", "/" and "&" are escaped.
  EXPECT_EQ(queryEscape("/home/a b/x+y&z~_.-"), "%2Fhome%2Fa+b%2Fx%2By%26z~_.-");
}

TEST(StudioEscape, Base64) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;  // or the error
    bool ok;
  };
  // max caps the decoded length, and line breaks in the input are skipped. The error gives the
  // byte index where decoding failed: "!" at 2, missing padding at the end (2), data after padding
  // (4), and padding at the start (0).
  const std::vector<Case> cases = {
      {"", 100, "", true},
      {"YQ==", 100, "a", true},
      {"YWI=", 100, "ab", true},
      {"YWJj", 100, "abc", true},
      {"YWJj\nZGVm\r\n", 100, "abcdef", true},
      {"YWJjZGVm", 4, "abcd", true},
      {"YWJjZA==", 3, "abc", true},
      {"YW!j", 100, "illegal base64 data at input byte 2", false},
      {"YQ", 100, "illegal base64 data at input byte 2", false},
      {"YQ==YQ==", 100, "illegal base64 data at input byte 4", false},
      {"=YQ=", 100, "illegal base64 data at input byte 0", false},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.in, c.max);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error(), c.out) << c.in;
  }
}

TEST(StudioRepos, LanguageOfAPath) {
  // Only the text after the last dot of the file name counts, compared case-sensitively. ".gz",
  // names without an extension, dot files and a dot that sits only in a folder name all give
  // plaintext.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"main.go", "go"},         {"a/b.tsx", "typescript"}, {"x.cjs", "javascript"}, {"tools/run.ps1", "powershell"},
      {"README.md", "markdown"}, {"README.MD", "plaintext"}, {"Makefile", "plaintext"}, {"a.yml", "yaml"},
      {"v1.2/file", "plaintext"}, {"s.bash", "shell"},       {"x.htm", "html"},         {"q.sql", "sql"},
      {".gitignore", "plaintext"}, {"archive.tar.gz", "plaintext"},
  };
  for (const auto& [path, lang] : cases) EXPECT_EQ(languageOf(path), lang) << path;
}

TEST(StudioRepos, PorcelainLinesToChanges) {
  const std::string porcelain = "M  staged.cs\n?? new file.txt\nA  b\nD\n\n  \n";
  auto status = statusChanges(porcelain);
  ASSERT_EQ(status.size(), 4u);
  EXPECT_EQ(status[0].status + "|" + status[0].file, "M|staged.cs");
  EXPECT_EQ(status[1].status + "|" + status[1].file, "?|new file.txt");
  EXPECT_EQ(status[2].status + "|" + status[2].file, "A|b");
  EXPECT_EQ(status[3].status + "|" + status[3].file, "D|");  // a line shorter than three characters
  auto changed = changedFiles(porcelain);
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[1].status + "|" + changed[1].file, "??|new file.txt");
  EXPECT_EQ(changed[2].status + "|" + changed[2].file, "A|b");
}

TEST(StudioUtilities, MaskingMarkersLimitsAndNumbers) {
  // All but the last four characters become stars, so four or fewer are fully hidden. An empty
  // token stays empty.
  EXPECT_EQ(maskToken(""), "");
  EXPECT_EQ(maskToken("abcd"), "****");
  EXPECT_EQ(maskToken("abcde"), "*bcde");
  EXPECT_EQ(maskToken(std::string(36, 'x') + "WXYZ"), std::string(36, '*') + "WXYZ");

  // Only the first token placeholder is filled, but every token-presence marker is replaced.
  EXPECT_EQ(fillStudioPage("a TOKEN_PLACEHOLDER b TOKEN_PLACEHOLDER __HAS_GITEA_TOKEN__ __HAS_GITEA_TOKEN__", "tok", true),
            "a tok b TOKEN_PLACEHOLDER true true");
  EXPECT_EQ(fillStudioPage("__HAS_GITEA_TOKEN____HAS_GITEA_TOKEN__", "t", false), "falsefalse");

  // Exactly 10000 characters pass unchanged. One more cuts the text to 10000 and appends the
  // marker.
  EXPECT_EQ(limitOutput(std::string(10000, 'a')), std::string(10000, 'a'));
  EXPECT_EQ(limitOutput(std::string(10001, 'a')), std::string(10000, 'a') + "\n...(truncated)");

  // Digits at the start, with an optional minus, are read. No digits, a leading space, or a value
  // beyond int64 give 0.
  for (auto [text, want] : std::vector<std::pair<std::string, int64_t>>{
           {"", 0}, {"5", 5}, {"12abc", 12}, {"-3", -3}, {"abc", 0}, {" 7", 0}, {"99999999999999999999", 0}})
    EXPECT_EQ(leadingInteger(text), want) << text;
}
