/*
 * Checks the recording session helpers by their outputs: the session ID built from local start
 * time and category, the strict category check in startSession and stopSession's refusal when
 * nothing is running, the exact JSON of a session record, the one-line cost report and its target
 * space, and how SpilledPart splits data between a shared memory budget and disk. Each test builds
 * its inputs directly and compares exact strings, so key order, number formatting and separators
 * are all pinned down.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "core/json.h"
#include "recording/endpoints.h"
#include "recording/sessions.h"
#include "tests/support/temp_dir.h"

using namespace recording;

namespace {

// Builds a time point from calendar fields in the local time zone, so the expected IDs hold
// whatever zone the machine runs in.
core::TimePoint localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A value of -1 lets mktime decide whether daylight saving applies on that date, instead of
  // forcing it on or off.
  tm.tm_isdst = -1;
  return core::Clock::from_time_t(std::mktime(&tm));
}

}  // namespace

// Seconds are dropped, not rounded: 09:05:59 gives 0905.
TEST(SessionID, LocalStartTimeToTheMinuteAndCategory) {
  EXPECT_EQ(sessionIDFor(localTime(2025, 1, 2, 9, 5, 59), "testing"), "s-2025-01-02-0905-testing");
  EXPECT_EQ(sessionIDFor(localTime(2025, 3, 14, 23, 30, 0), "meeting"), "s-2025-03-14-2330-meeting");
}

// Letter case and a trailing space both make a category invalid, and the error quotes the bad
// value and lists the five valid categories in order.
TEST(Sessions, CategoryIsCheckedExactly) {
  testsupport::TempDir dir;
  core::Tool tool;
  tool.store = dir.path;
  for (const char* bad : {"Meeting", "lunch", "working "}) {
    auto res = startSession(tool, bad);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "invalid category " + core::goQuote(bad) + " (valid: [working meeting testing private public])");
  }
  // A refused start must leave no recording running, so the following stop fails with "not
  // recording".
  EXPECT_FALSE(tool.recording.running());
  auto stop = stopSession(tool);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "not recording");
}

// Keys come out in ascending order, and an empty transcript list is written as null rather than
// [].
TEST(SessionRecord, KeysAscendingTranscriptsNullWhenEmpty) {
  auto start = core::Clock::from_time_t(1741944600);
  // This is 61 seconds after start, which matches the duration_s argument.
  auto stop = core::Clock::from_time_t(1741944661);
  core::Json rec = buildSessionRecord("s-x", "meeting", 0, 61, 0, "pc7", "dedo", start, stop, {});
  std::string text = core::toJSON(rec);
  const std::string startText = core::rfc3339(start), stopText = core::rfc3339(stop);
  EXPECT_EQ(text, R"({"category":"meeting","chunk_count":0,"duration_s":61,"elevenlabs_cost_usd":0,"machine":"pc7",)"
                  R"("session_id":"s-x","started_at":")" +
                      startText + R"(","stopped_at":")" + stopText +
                      R"(","transcripts":null,"user":"dedo"})");

  // Inside the array a transcript keeps its own field order, unlike the record's sorted keys, and
  // its unset strings and zero timestamp are still written.
  core::Transcript t;
  t.ID = t.ChunkID = 3;
  t.Engine = "elevenlabs";
  t.Final = "hi";
  t.State = "final";
  core::Json withOne = buildSessionRecord("s-x", "meeting", 3, 61, 0.000555, "pc7", "dedo", start, stop, {t});
  EXPECT_NE(core::toJSON(withOne).find(
                R"("elevenlabs_cost_usd":0.000555,)"),
            std::string::npos);
  EXPECT_NE(core::toJSON(withOne).find(
                R"("transcripts":[{"id":3,"engine":"elevenlabs","final":"hi","timestamp":0,"machine":"",)"
                R"("category":"","session_id":"","chunk_id":3,"state":"final"}],"user":"dedo"})"),
            std::string::npos);
}

// 185.9 seconds shows as 3m5s, so the fraction is cut off; the cost always has four decimals, and
// the parts are joined by a UTF-8 middle dot.
TEST(CostReport, TextAndSpace) {
  using namespace std::chrono;
  EXPECT_EQ(costReportText("pc7", "s-2025-03-14-0930-meeting", "meeting", seconds(185) + milliseconds(900), 37,
                           0.0111),
            "[pc7] s-2025-03-14-0930-meeting \xC2\xB7 meeting \xC2\xB7 3m5s \xC2\xB7 37 chunks \xC2\xB7 $0.0111");
  EXPECT_EQ(costReportText("pc7", "s-a", "working", seconds(60), 12, 0), 
            "[pc7] s-a \xC2\xB7 working \xC2\xB7 1m0s \xC2\xB7 12 chunks \xC2\xB7 $0.0000");
  // One user name maps to a space of its own, and any other name, the empty one included, goes to
  // the same default space.
  EXPECT_EQ(costReportSpace("dedo"), "dedo-agents");
  EXPECT_EQ(costReportSpace("morva-limited"), "tovin-agents");
  EXPECT_EQ(costReportSpace(""), "tovin-agents");
}

// Both parts draw on one budget: the first keeps 600 of the 1000 bytes in memory, and the second
// gets the remaining 400 and spills the rest, which leaves 0.
TEST(SpilledPart, KeepsTheBudgetInMemoryAndTheRestOnDisk) {
  std::string big(3000, 'x');
  // Cycling letters make any misplaced offset show up as a content mismatch.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  size_t budget = 1000;
  SpilledPart first, second;
  ASSERT_TRUE(first.append(big.data(), 600, budget));
  EXPECT_FALSE(first.spilled());
  ASSERT_TRUE(second.append(big.data(), 1200, budget));  // the shared budget runs out here
  ASSERT_TRUE(second.append(big.data() + 1200, 1800, budget));
  EXPECT_TRUE(second.spilled());
  EXPECT_EQ(budget, 0u);
  // readAll joins the memory and disk portions back together in their original byte order.
  EXPECT_EQ(*first.readAll(), big.substr(0, 600));
  EXPECT_EQ(*second.readAll(), big);
  EXPECT_EQ(second.size(), 3000u);
}
