// Unit tests of the meeting notes: file-safe titles, the meeting files of a
// session, the generate request body and the template cache's freshness.
#include <gtest/gtest.h>

#include <cstdlib>

#include "archive/notes.h"
#include "core/transcript.h"
#include "tests/support/fake_hub.h"
#include "platform/system.h"

namespace {

using core::Json;

constexpr double kStart = 1741944600.0;  // 2025-03-14T09:30:00Z

// A testing session with three transcripts out of time order: a final-only line at 5 s, a draft,
// and a line with speaker text at 754.9 s. It has no stopped_at.
Json testingRecord() {
  core::Transcript spoken;
  spoken.Engine = "elevenlabs";
  spoken.Final = "We start";
  spoken.Speakers = "[dedo] We start";
  spoken.Timestamp = kStart + 754.9;
  core::Transcript plain = spoken;
  plain.Final = "Only final";
  plain.Speakers = "";
  plain.Timestamp = kStart + 5;
  // The draft copies spoken, keeping its Speakers text, but has no Final.
  core::Transcript draft = spoken;
  draft.Final = "";
  draft.Draft = "half";
  return core::jsonMap({{"category", "testing"},
                        {"duration_s", 125},
                        {"session_id", "s-2025-03-14-0930-testing"},
                        {"started_at", "2025-03-14T09:30:00Z"},
                        {"transcripts", Json::array({core::toJson(plain), core::toJson(draft), core::toJson(spoken)})},
                        {"user", "dedo"}});
}

TEST(FileSafeTitle, OnlyLettersDigitsDashUnderscoreSurvive) {
  struct Case {
    const char* title;
    const char* want;
  } cases[] = {
      {"Q3 / Roadmap", "Q3-_-Roadmap"},
      {"Sprint review: Q3", "Sprint-review_-Q3"},
      {"../../etc/passwd", "______etc_passwd"},
      {"a\\b", "a_b"},
      {"..", "__"},
      {"Çay ☕ time", "_ay-_-time"},  // one "_" per character, whatever its length
      {"bad\xff", "bad_"},
      {"ok_name-1", "ok_name-1"},
  };
  // Every character other than an ASCII letter, digit, - or _ becomes one _, and spaces become -.
  // So dots and slashes never survive, and ".." cannot stay a path part.
  for (const auto& c : cases) EXPECT_EQ(archive::fileSafeTitle(c.title), c.want) << c.title;
}

TEST(MinutesTitle, RequestThenCategoryThenMeeting) {
  Json rec = testingRecord();
  // A requested title wins; otherwise the category with its first letter raised; otherwise
  // Meeting.
  EXPECT_EQ(archive::minutesTitle("Plan", rec), "Plan");
  EXPECT_EQ(archive::minutesTitle("", rec), "Testing");
  rec.erase("category");
  EXPECT_EQ(archive::minutesTitle("", rec), "Meeting");
}

TEST(MeetingFiles, NamesAndTranscriptOfATestingSession) {
  auto files = archive::meetingFiles(testingRecord(), "Testing");
  ASSERT_TRUE(files) << files.error();
  // The folder is named from the start as day.month.year.hour-minute and ends in .meeting, even
  // for a testing session.
  EXPECT_EQ(files->folder, "meetings/14.03.2025.09-30.meeting");
  EXPECT_EQ(files->minutesName, "Minutes_2025-03-14_Testing.md");
  EXPECT_EQ(files->transcriptName, "Transcript_2025-03-14.md");
  // Lines are sorted by time, the draft is dropped, and speaker text is used where present. 754.9
  // s shows as [12:34], since 754 s is 12 minutes 34 seconds.
  EXPECT_EQ(files->transcript,
            "# Transcript: Testing\n\n"
            "**Date:** 2025-03-14 09:30\n"
            "**Duration:** 125s\n"
            "**Category:** testing\n\n"
            "---\n\n"
            "[0:05] Only final\n\n"
            "[12:34] [dedo] We start\n\n");
}

TEST(MeetingFiles, StartIsTakenInItsOwnOffsetAndMustParse) {
  Json rec = testingRecord();
  // 23:45 at -05:00 falls on the next day in UTC, yet the folder keeps the written local date and
  // time.
  rec["started_at"] = "2025-03-14T23:45:10-05:00";
  rec["duration_s"] = 61.5;
  auto files = archive::meetingFiles(rec, "x");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->folder, "meetings/14.03.2025.23-45.meeting");
  EXPECT_NE(files->transcript.find("**Duration:** 61.5s\n"), std::string::npos);
  rec["started_at"] = "yesterday";
  auto bad = archive::meetingFiles(rec, "x");
  ASSERT_FALSE(bad);
  // A start that does not parse is an error, not a default name.
  EXPECT_TRUE(bad.error().starts_with("invalid started_at: ")) << bad.error();
}

TEST(GenerateBody, CopiesTheRecordAndAddsTheTemplateOnlyWhenCached) {
  Json rec = testingRecord();
  Json body = archive::generateRequestBody(rec, "");
  // Field names turn to camelCase, and a missing stopped_at becomes null. With an empty template
  // the body has no template key at all, as the exact string shows.
  EXPECT_EQ(core::toJSON(body),
            "{\"category\":\"testing\",\"durationSeconds\":125,\"sessionId\":\"s-2025-03-14-0930-testing\","
            "\"startedAt\":\"2025-03-14T09:30:00Z\",\"stoppedAt\":null,\"transcripts\":" +
                core::toJSON(rec["transcripts"]) + ",\"user\":\"dedo\"}");
  Json withTemplate = archive::generateRequestBody(rec, "# T");
  EXPECT_EQ(withTemplate["template"], "# T");
}

TEST(BuiltinTemplate, IsTheMinutesSkeleton) {
  std::string t = archive::kBuiltinTemplate;
  // The exact length pins the built-in text, so any edit to it must update this number.
  EXPECT_EQ(t.size(), 442u);
  for (const char* part : {"Meeting Minutes: {Title}", "{Date}", "{Duration}", "{Category}", "{Attendees}",
                           "## Purpose", "## Decisions", "## Action Items", "| Owner | Task | Due Date |",
                           "## Lessons Learned", "## Next Steps", "## References"})
    EXPECT_NE(t.find(part), std::string::npos) << part;
}

// The cache against a fake git server, with a clock the test moves by hand.
struct TemplateCacheTest : ::testing::Test {
  testsupport::FakeHub git;
  archive::TemplateCache cache;
  // The hand-moved clock starts one hour past its zero point.
  archive::TemplateCache::MonoClock::time_point now = archive::TemplateCache::MonoClock::time_point{} + std::chrono::hours(1);
  // The cache is given this function as its clock, so each step of now is seen by the next call.
  archive::NowFn clock = [this] { return now; };
  const std::string path = "/api/v1/repos/morva-ltd/pm/raw/meetings/MEETING_MINUTES_RULES.md";

  // Points the template fetch at the fake server; TearDown removes the variable so later tests see
  // no git URL.
  void SetUp() override { platform::setEnv("MORVA_GIT_URL", git.url().c_str()); }
  void TearDown() override { platform::unsetEnv("MORVA_GIT_URL"); }
};

TEST_F(TemplateCacheTest, FreshForJustUnderThreeHundredSeconds) {
  git.reply(path, 200, "# Rules v1", "text/plain");
  // A first call with a token fetches from the server and reports the source gitea.
  auto first = archive::notesTemplate(cache, "tok-123", clock);
  EXPECT_EQ(first.source, "gitea");
  EXPECT_EQ(first.text, "# Rules v1");
  auto reqs = git.requests(path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The token is sent in the Authorization header after the word token.
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-123");

  git.reply(path, 200, "# Rules v2", "text/plain");
  // At 299 s the cached text is served with no new request, even though the server now holds v2.
  now += std::chrono::seconds(299);
  auto cached = archive::notesTemplate(cache, "tok-123", clock);
  EXPECT_EQ(cached.source, "gitea-cached");
  EXPECT_EQ(cached.text, "# Rules v1");
  EXPECT_EQ(git.requests(path).size(), 1u);

  now += std::chrono::seconds(1);  // 300 s after the fill
  // At 300 s the entry counts as stale, so this call fetches again.
  auto refetched = archive::notesTemplate(cache, "tok-123", clock);
  EXPECT_EQ(refetched.source, "gitea");
  EXPECT_EQ(refetched.text, "# Rules v2");
  EXPECT_EQ(git.requests(path).size(), 2u);
}

TEST_F(TemplateCacheTest, BuiltInWithoutTokenOrOnAFailedFetchAndThenCached) {
  // Without a token no request is made and the built-in text is used.
  auto noToken = archive::notesTemplate(cache, "", clock);
  EXPECT_EQ(noToken.source, "hardcoded");
  EXPECT_EQ(noToken.text, archive::kBuiltinTemplate);
  EXPECT_TRUE(git.requests(path).empty());
  auto again = archive::notesTemplate(cache, "", clock);  // the built-in text is cached like any other
  EXPECT_EQ(again.source, "gitea-cached");
  EXPECT_EQ(cache.cached(), archive::kBuiltinTemplate);

  // A fresh cache, so the 404 case is not answered from the built-in text cached above.
  archive::TemplateCache other;
  git.reply(path, 404, "{\"message\":\"not found\"}");
  auto missing = archive::notesTemplate(other, "tok-123", clock);
  // A failed fetch falls back to the built-in text.
  EXPECT_EQ(missing.source, "hardcoded");
  EXPECT_EQ(missing.text, archive::kBuiltinTemplate);
}

}  // namespace
