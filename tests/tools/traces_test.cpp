// The look-back grammar, the history line reader, the decoding of the
// assistant's files and the Windows liveness command.
#include <gtest/gtest.h>

#include <chrono>

#include "core/json.h"
#include "tests/support/temp_dir.h"
#include "tools/traces.h"

using namespace std::chrono;
using testsupport::TempDir;
using testsupport::writeFile;

// Fractions, combined units and a sign are accepted, as are whole-number days ("d") and weeks
// ("w"). Surrounding spaces and letter case are ignored. A bare number other than 0, a fractional
// day, an inner space, a lone unit, an unknown unit or an overflow all give one hour.
TEST(LookBack, StandardDaysWeeksAndEverythingElse) {
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"90m", minutes(90)},        {"1h30m", minutes(90)},       {"3d", hours(72)},
      {"2w", hours(336)},          {" 2H ", hours(2)},           {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},  {"300ms", milliseconds(300)}, {"10us", microseconds(10)},
      {"7ns", nanoseconds(7)},     {"0", nanoseconds(0)},        {"-30m", minutes(-30)},
      {"yesterday", hours(1)},     {"", hours(1)},               {"5", hours(1)},
      {"1.5d", hours(1)},          {"d", hours(1)},              {"h", hours(1)},
      {"1h 30m", hours(1)},        {"3x", hours(1)},             {".s", hours(1)},
      {"99999999999h", hours(1)},  // beyond the 64-bit range of a standard duration
  };
  for (const auto& c : cases) EXPECT_EQ(tools::parseDuration(c.text).count(), c.want.count()) << c.text;
  // Days beyond the range stay at the largest look-back instead of wrapping round.
  EXPECT_GT(tools::parseDuration("999999999999d").count(), 0);
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  // The callback gets each line without its line ending. A failed result fails the test with its
  // message.
  auto r = tools::forEachLine(path, [&](std::string_view l) { out.emplace_back(l); });
  EXPECT_TRUE(r) << r.error();
  return out;
}

TEST(HistoryLines, CarriageReturnsLastLineAndTheLineLimit) {
  TempDir dir;
  // "\r\n" is cut down to the text, an empty line is kept, and a last line without a newline is
  // still read.
  writeFile(dir / "a", "one\r\ntwo\n\nlast");
  EXPECT_EQ(lines(dir / "a"), (std::vector<std::string>{"one", "two", "", "last"}));

  const size_t limit = tools::kHistoryLineLimit;
  // A line that fits exactly with its line end is read; one byte more ends the reading.
  writeFile(dir / "b", "first\n" + std::string(limit - 1, 'x') + "\nafter\n");
  auto b = lines(dir / "b");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1].size(), limit - 1);
  writeFile(dir / "c", "first\n" + std::string(limit, 'x') + "\nafter\n");
  // One byte more ends the reading after "first", yet lines() still sees success: an over-long
  // line is not an error.
  EXPECT_EQ(lines(dir / "c"), (std::vector<std::string>{"first"}));

  auto missing = tools::forEachLine(dir / "none", [](std::string_view) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (dir / "none") + ": no such file or directory");
}

TEST(HistoryLines, DecodingTakesKnownKeysOfTheRightType) {
  auto decode = [](const char* text) { return tools::decodeTraceEntry(*core::parseJSON(text)); };
  // Unknown keys such as "x" are ignored.
  auto e = decode(R"({"display":"fix <the> bug","timestamp":1700000000123,"project":"/w/duskmere-game","sessionId":"s1","x":[1]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Display, "fix <the> bug");
  EXPECT_EQ(e->Timestamp, 1700000000123);
  EXPECT_EQ(e->SessionID, "s1");
  EXPECT_TRUE(decode(R"({"display":null})"));
  // Rejected cases: a non-object, a string or fractional timestamp, a non-string display, and 2^64
  // - 1, which does not fit a signed 64-bit timestamp. A null display is accepted.
  for (const char* bad : {R"([1,2])", R"("text")", R"({"timestamp":"now"})", R"({"timestamp":1.5})",
                          R"({"display":5})", R"({"timestamp":18446744073709551615})"})
    EXPECT_FALSE(decode(bad)) << bad;
  EXPECT_FALSE(tools::decodeSessionInfo(*core::parseJSON(R"({"pid":"12"})")));
}

TEST(HistoryLines, LastPathElement) {
  EXPECT_EQ(tools::lastPathElement("/home/a/morva-ltd/duskmere-game"), "duskmere-game");
  EXPECT_EQ(tools::lastPathElement("/home/a/docs/"), "docs");
  EXPECT_EQ(tools::lastPathElement("plain"), "plain");
  // A trailing slash is ignored, the root stays "/" and an empty path gives ".".
  EXPECT_EQ(tools::lastPathElement("/"), "/");
  EXPECT_EQ(tools::lastPathElement(""), ".");
}

TEST(Liveness, WindowsTasklistCommand) {
  EXPECT_EQ(tools::tasklistArgs(4242), (std::vector<std::string>{"tasklist", "/FI", "PID eq 4242", "/NH"}));
  // The pid appears as its own column in the process row. The "INFO:" message that tasklist prints
  // when nothing matches does not count.
  EXPECT_TRUE(tools::tasklistShowsPID("claude.exe                  4242 Console   1   80,000 K", 4242));
  EXPECT_FALSE(tools::tasklistShowsPID("INFO: No tasks are running which match the specified criteria.", 4242));
}
