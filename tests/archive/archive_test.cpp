// Unit tests of the session archive: listing rules, the export document, the
// delete's filter, and a delete racing with appends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "archive/routes.h"
#include "archive/sessions_archive.h"
#include "core/sessions_file.h"
#include "tests/support/temp_dir.h"

namespace {

using core::Json;
using testsupport::TempDir;

// 2025-03-14T09:30:00+03:00
constexpr double kStart = 1741933800.0;

// State is "draft" when the final text is empty and "final" otherwise, as the export test's
// draft-only entry needs.
Json transcript(const std::string& engine, const std::string& final, const std::string& speakers, double ts,
                const std::string& draft = "", const std::string& translation = "") {
  core::Transcript t;
  t.Engine = engine;
  t.Final = final;
  t.Speakers = speakers;
  t.Timestamp = ts;
  t.Draft = draft;
  t.Translation = translation;
  t.State = final.empty() ? "draft" : "final";
  return core::toJson(t);
}

// The start and stop times are 125 s apart at +03:00, matching kStart; transcripts stay null
// unless given.
Json record(const std::string& id, Json transcripts = nullptr, const std::string& user = "dedo") {
  return core::jsonMap({{"category", "meeting"},
                        {"chunk_count", 3},
                        {"duration_s", 125},
                        {"elevenlabs_cost_usd", 0.001665},
                        {"machine", "box"},
                        {"session_id", id},
                        {"started_at", "2025-03-14T09:30:00+03:00"},
                        {"stopped_at", "2025-03-14T09:32:05+03:00"},
                        {"transcripts", transcripts},
                        {"user", user}});
}

// Only plain decimals 1 to 200 are accepted, a leading "+" included; a leading space, trailing
// letters, a negative number, zero, anything above 200 and an overflowing number all give the
// default 10.
TEST(ParseLimit, AcceptsOneToTwoHundredOnly) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"", 10},  {"0", 10},   {"1", 1},     {"200", 200}, {"201", 10}, {"500", 10},
               {"abc", 10}, {"-5", 10}, {"+7", 7},   {"7x", 10},   {" 7", 10},  {"99999999999999999999", 10}};
  for (const auto& c : cases) EXPECT_EQ(archive::parseLimit(c.text), c.want) << c.text;
}

// Whole seconds only, minutes never wrap into hours (4502 s gives 75:02), a negative offset clamps
// to 0:00, and 0.999 truncates to 0:00.
TEST(ElapsedStamp, WholeSecondsAsMinutesAndSeconds) {
  struct Case {
    double offset;
    const char* want;
  } cases[] = {{5.2, "[0:05]"}, {754.9, "[12:34]"}, {4502, "[75:02]"}, {-30, "[0:00]"}, {0.999, "[0:00]"}};
  for (const auto& c : cases) EXPECT_EQ(archive::elapsedStamp(kStart, kStart + c.offset), c.want) << c.offset;
}

// Names are the bracketed labels in Speakers, kept once each in first-seen order from every
// engine; "?", empty brackets and noise labels such as Laughter are dropped.
TEST(Attendees, SpeakerNamesWithoutUnknownAndNoise) {
  Json ts = Json::array({transcript("elevenlabs", "a", "[dedo] hi [speaker_1] yo", kStart),
                         transcript("elevenlabs", "b", "[?] hm [Laughter] [dedo] again []empty", kStart),
                         transcript("web-speech", "c", "[background noise] [mira]", kStart)});
  EXPECT_EQ(archive::attendees(record("s-1", ts)), (std::vector<std::string>{"dedo", "speaker_1", "mira"}));
}

// With no usable label the record's user is the one attendee; an empty user gives an empty list.
TEST(Attendees, FallsBackToTheUser) {
  Json ts = Json::array({transcript("elevenlabs", "hello", "", kStart), transcript("elevenlabs", "x", "[silence]", kStart)});
  EXPECT_EQ(archive::attendees(record("s-1", ts, "dedo")), std::vector<std::string>{"dedo"});
  EXPECT_TRUE(archive::attendees(record("s-1", ts, "")).empty());
}

// The translation is ignored, the draft-only entry is skipped, the web-speech entry is left out,
// and Speakers text replaces the final text when it is present.
TEST(Export, WorkedExampleDocument) {
  Json ts = Json::array({
      transcript("elevenlabs", "Hello all", "[dedo] Hello all", kStart + 5.2, "", "Merhaba"),
      transcript("elevenlabs", "", "", kStart + 60, "still talking"),
      transcript("web-speech", "from the browser", "", kStart + 61),
      transcript("elevenlabs", "Status update", "", kStart + 754.9),
      transcript("elevenlabs", "yes", "[speaker_1] yes [?] hm [laughter]", kStart + 4502),
  });
  auto doc = archive::buildExport(record("s-2025-03-14-0930-meeting", ts), "s-2025-03-14-0930-meeting");
  EXPECT_EQ(doc.fileName, "Session_2025-03-14_meeting.md");
  EXPECT_EQ(doc.markdown,
            "---\n"
            "date: 2025-03-14\n"
            "time: 09:30\n"
            "duration: 2m5s\n"
            "category: meeting\n"
            "session_id: s-2025-03-14-0930-meeting\n"
            "attendees:\n"
            "  - dedo\n"
            "  - speaker_1\n"
            "---\n"
            "\n"
            "# Session Transcript: meeting\n"
            "\n"
            "**Date:** 2025-03-14 09:30 | **Duration:** 2m5s | **Category:** meeting\n"
            "\n"
            "---\n"
            "\n"
            "[0:05] [dedo] Hello all\n"
            "\n"
            "[12:34] Status update\n"
            "\n"
            "[75:02] [speaker_1] yes [?] hm [laughter]\n"
            "\n");
}

TEST(Export, SessionWithoutTranscriptsEndsAfterTheLastRule) {
  Json rec = record("s-x", nullptr, "");
  // 59.99 s truncates to 0m59s; with no user and no transcripts the attendees key has no entries
  // and the document ends after the rule.
  rec["duration_s"] = 59.99;
  auto doc = archive::buildExport(rec, "s-x");
  EXPECT_EQ(doc.markdown,
            "---\ndate: 2025-03-14\ntime: 09:30\nduration: 0m59s\ncategory: meeting\nsession_id: s-x\nattendees:\n---\n\n"
            "# Session Transcript: meeting\n\n"
            "**Date:** 2025-03-14 09:30 | **Duration:** 0m59s | **Category:** meeting\n\n"
            "---\n\n");
}

TEST(DeleteFilter, DropsEveryMatchKeepsMalformedAndTrims) {
  // Blank lines are dropped, surrounding spaces and "\r" are trimmed, and a line that is not a
  // JSON object is kept even when it contains the id.
  std::string file =
      "{\"session_id\":\"s-a\"}\n"
      "   \n"
      "  {\"session_id\":\"s-b\",\"x\":1}  \r\n"
      "not json at all\n"
      "{\"session_id\":\"s-a\",\"dup\":true}\n"
      "[\"s-a\"]\n"
      "{\"session_id\":\"s-c\"}";
  EXPECT_EQ(archive::withoutSession(file, "s-a"),
            "{\"session_id\":\"s-b\",\"x\":1}\nnot json at all\n[\"s-a\"]\n{\"session_id\":\"s-c\"}\n");
  EXPECT_EQ(archive::withoutSession(file, "s-unknown"),
            "{\"session_id\":\"s-a\"}\n{\"session_id\":\"s-b\",\"x\":1}\nnot json at all\n"
            "{\"session_id\":\"s-a\",\"dup\":true}\n[\"s-a\"]\n{\"session_id\":\"s-c\"}\n");
  // Removing every record still leaves one line feed.
  EXPECT_EQ(archive::withoutSession("{\"session_id\":\"s-a\"}\n\n", "s-a"), "\n");
}

TEST(ListSessions, NullForNoRecordsEmptyForNoneBeforeTheCursor) {
  TempDir store;
  // nullopt means no file or no records; an empty vector means records exist but none come before
  // the cursor.
  EXPECT_FALSE(archive::listSessions(store.path, 10, "").has_value());  // no file
  testsupport::writeFile(store / "sessions.jsonl", "\n  \n\n");
  EXPECT_FALSE(archive::listSessions(store.path, 10, "").has_value());
  testsupport::writeFile(store / "sessions.jsonl", "{\"session_id\":\"s-2025-03-14-1000-a\"}\nnot json\n");
  auto none = archive::listSessions(store.path, 10, "s-2025-03-14-0900-a");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A record without an id sorts before any non-empty cursor.
  testsupport::writeFile(store / "sessions.jsonl", "{\"session_id\":\"s-2025-03-14-1000-a\"}\n{\"n\":1}\n");
  auto past = archive::listSessions(store.path, 10, "s-2025-03-14-0900-a");
  ASSERT_EQ(past->size(), 1u);
  EXPECT_EQ((*past)[0], Json::parse("{\"n\":1}"));
}

// The first of two matching records is returned; a read failure and an unknown id each produce
// their own error text.
TEST(FindSessionByID, FirstMatchOrTheErrorTexts) {
  TempDir store;
  auto missing = archive::findSessionByID(store.path, "s-a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to read sessions: ")) << missing.error();
  testsupport::writeFile(store / "sessions.jsonl",
                         "{\"session_id\":\"s-a\",\"n\":1}\n{\"session_id\":\"s-a\",\"n\":2}\n");
  EXPECT_EQ(archive::findSessionByID(store.path, "s-a")->at("n"), 1);
  EXPECT_EQ(archive::findSessionByID(store.path, "s-b").error(), "session not found: s-b");
}

// Calls one route in-process.
struct Reply {
  int status = 0;
  std::string body;
};
// Runs one route through the router with no server; the session token header is added only when
// the token is non-empty.
Reply call(core::Router& router, const std::string& method, const std::string& path, const std::string& body,
           const std::string& token) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  if (!token.empty()) req.headers.emplace("X-Morva-Token", token);
  httplib::Response res;
  core::Request r{req, res};
  router.dispatch(r);
  return {res.status, res.body};
}

// The routes are bound to this Tool, so a call sees its store and its live recording state.
struct InProcess : ::testing::Test {
  TempDir store;
  core::Tool tool;
  core::Router router;
  void SetUp() override {
    tool.store = store.path;
    tool.sessionToken = "0123456789abcdef0123456789abcdef";
    archive::registerArchiveRoutes(router, tool);
  }
};

TEST_F(InProcess, CurrentShowsTheLiveSessionAndTranscripts) {
  EXPECT_EQ(call(router, "GET", "/sessions", "", tool.sessionToken).body,
            "{\"current\":{\"category\":\"\",\"chunk_count\":0,\"session_id\":\"\",\"started_at\":"
            "\"0001-01-01T00:00:00Z\",\"state\":\"idle\",\"transcripts_in_mem\":null},\"past\":null}\n");
  {
    tool.recording.begin("s-2025-03-14-0930-meeting", "meeting", core::TimePoint{}, std::chrono::steady_clock::now(),
                         std::make_shared<core::CancelToken>());
    // Four counted chunks show up as chunk_count 4 in the listing.
    for (int i = 0; i < 4; ++i) tool.recording.countChunk("s-2025-03-14-0930-meeting");
    core::Transcript t;
    t.Engine = "elevenlabs";
    t.Final = "a<b";
    t.SessionID = "s-2025-03-14-0930-meeting";
    tool.recording.addTranscript(t);
  }
  Reply r = call(router, "GET", "/sessions", "", tool.sessionToken);
  auto v = core::parseJSON(r.body);
  ASSERT_TRUE(v) << r.body;
  const Json& cur = (*v)["current"];
  EXPECT_EQ(cur["state"], "recording");
  EXPECT_EQ(cur["session_id"], "s-2025-03-14-0930-meeting");
  EXPECT_EQ(cur["chunk_count"], 4);
  ASSERT_EQ(cur["transcripts_in_mem"].size(), 1u);
  EXPECT_EQ(cur["transcripts_in_mem"][0]["final"], "a<b");
  EXPECT_NE(r.body.find("a\\u003cb"), std::string::npos);
}

// Appends from the recording side run while deletes rewrite the file: every
// appended record survives and every deleted one is gone.
TEST_F(InProcess, DeleteWhileAppendingLosesNothing) {
  // Twenty old records interleaved with twenty copies of s-gone.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(core::appendSessionLine(store.path, core::toJSON(record("s-old-" + std::to_string(i)))));
    ASSERT_TRUE(core::appendSessionLine(store.path, core::toJSON(record("s-gone"))));
  }
  // Each writer appends 100 new ids, plus an s-gone-late record on every tenth step (i = 0, 10,
  // ..., 90), which is 10 per thread and 40 in all.
  constexpr int kThreads = 4, kPerThread = 100;
  // Writers spin until go is set, so their appends overlap with the deletes below.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = "s-new-" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(core::appendSessionLine(store.path, core::toJSON(record(id))));
        if (i % 10 == 0) {  // records of another id keep arriving too
          ASSERT_TRUE(core::appendSessionLine(store.path, core::toJSON(record("s-gone-late"))));
        }
      }
    });
  }
  go = true;
  // Thirty deletes alternate: even rounds remove s-old-3 and odd rounds remove s-gone.
  for (int i = 0; i < 30; ++i) {
    Reply r = call(router, "POST", "/sessions/delete", i % 2 ? "{\"session_id\":\"s-gone\"}" : "{\"session_id\":\"s-old-3\"}",
                   tool.sessionToken);
    ASSERT_EQ(r.body, "{\"deleted\":true}\n");
  }
  for (auto& w : writers) w.join();

  auto records = core::readSessionRecords(store.path);
  ASSERT_TRUE(records);
  std::multiset<std::string> ids;
  for (const auto& rec : *records) ids.insert(core::jsonString(rec, "session_id"));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(ids.count("s-new-" + std::to_string(t) + "-" + std::to_string(i)), 1u);
  EXPECT_EQ(ids.count("s-gone"), 0u);
  EXPECT_EQ(ids.count("s-old-3"), 0u);
  EXPECT_EQ(ids.count("s-old-4"), 1u);
  EXPECT_EQ(ids.count("s-gone-late"), static_cast<size_t>(kThreads * kPerThread / 10));
  // 20 old minus s-old-3 leaves 19, plus 400 new and 40 late records, gives 459, with all 20
  // s-gone copies removed.
  EXPECT_EQ(records->size(), 19u + kThreads * kPerThread + kThreads * kPerThread / 10);
}

}  // namespace
