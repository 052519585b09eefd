// The built program's local server: "/health", the page, the Host check.
#include <gtest/gtest.h>

#include "core/json.h"
#include "tests/support/event_stream.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"

using namespace testsupport;

TEST(LocalServer, HealthReportsEveryKeyWithItsStartValue) {
  FakeHub hub;
  // The -no-save-audio=false flag is why the expected object has "save_audio": true.
  Program p(hub.url(), {.args = {"-subprocess", "-no-save-audio=false"}, .env = {{"MORVA_USER", "a<b&c"}}});
  auto res = p.get("/health", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  ASSERT_FALSE(res->body.empty());
  EXPECT_EQ(res->body.back(), '\n');
  EXPECT_NE(res->body.find("\"user\":\"a\\u003cb\\u0026c\""), std::string::npos) << res->body;
  auto h = core::parseJSON(res->body);
  ASSERT_TRUE(h);
  // Keys come out in ascending order: the parsed object (sorted) prints back identically.
  EXPECT_EQ(core::toJSON(*h) + "\n", res->body);
  core::Json want = core::parseJSON(R"({
    "auto_screenshots": false, "big_online": false, "capture_error": "", "capture_running": false,
    "chat_unread": 0, "current_category": "",
    "current_chunk_count": 0, "current_elevenlabs_cost_usd": 0, "current_session_id": "",
    "current_started_at": "0001-01-01T00:00:00Z", "daily_elevenlabs_cost_usd": 0,
    "elevenlabs_enabled": false, "fast_online": false,
    "hub_queue": {"error": "", "in_flight": 0, "problem": "", "retry_in_s": 0, "waiting": 0},
    "initial_recognizer_lang": "en-US",
    "live_transcript_count": 0, "ok": true, "recognizer_lang": "en-US", "save_audio": true,
    "save_to_s3": false, "state": "idle", "store_error": "", "trace_logs": false,
    "updater": {"current_version": "4.27.21", "last_checked": "0001-01-01T00:00:00Z", "last_error": "",
                "latest_version": "4.27.21", "update_ready": false},
    "user": "a<b&c", "user_langs": [75, 15], "version": "4.27.21"})").value();
  // The machine name comes from the host, so it is copied from the reply instead of being fixed.
  // The store path comes from the Program's own temporary home.
  want["machine"] = (*h)["machine"];
  want["store"] = p.store();
  // Without a hub token nothing is transcribed: the reply says where the token goes.
  want["hub_token_help"] = "no hub token: voiced chunks wait on disk until one is set. Set it in the Studio's token box, or put it in " + p.home() +
                           "/.config/morva-team-tool/config.json as {\"token\": \"...\"} or set MORVA_TOKEN, then restart";
  // Whole serialized objects are compared, so any key that is added, missing or changed fails the
  // test. sortedKeys orders `want` the same way toJSON orders the parsed reply.
  EXPECT_EQ(core::toJSON(*h), core::toJSON(core::sortedKeys(want)));
  // A parsed 0 and a parsed 0.0 compare equal, so only the raw body can show that a zero cost is
  // printed as the integer 0.
  EXPECT_NE(res->body.find("\"current_elevenlabs_cost_usd\":0,"), std::string::npos) << "a zero cost is 0";
}

// Setting MORVA_TOKEN turns transcription on. The help text stays present in the reply, but as an
// empty string.
TEST(LocalServer, HubTokenEnablesTranscription) {
  FakeHub hub;
  Program p(hub.url(), {.env = {{"MORVA_TOKEN", "abcdefghijklmnopqrstuvwxyz0123"}}});
  auto res = p.get("/health", false);
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("\"elevenlabs_enabled\":true"), std::string::npos);
  EXPECT_NE(res->body.find("\"hub_token_help\":\"\""), std::string::npos);
}

// Every page must carry the version, the user before " @ " and the server's token. Finding no "%%"
// anywhere shows that no marker in the page was left unreplaced.
TEST(LocalServer, ControlPageCarriesItsFourValues) {
  FakeHub hub;
  Program p(hub.url());
  {
    // A user name with markup is shown as text.
    Program marked(hub.url(), {.env = {{"MORVA_USER", "<img/src/onerror=alert(1)>"}}});
    auto res = marked.get("/ui", false);
    ASSERT_TRUE(res);
    // The escaped name must sit in the same place "tester @ " does on the plain page, and the raw
    // tag must not appear at all.
    EXPECT_NE(res->body.find("&lt;img/src/onerror=alert(1)&gt; @ "), std::string::npos);
    EXPECT_EQ(res->body.find("<img/src"), std::string::npos);
  }
  // A path that no other route handles still gets the page. So "/" and an unknown path both answer
  // 200 with the same HTML.
  for (const char* path : {"/ui", "/", "/anything/else"}) {
    auto res = p.get(path, false);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("v4.27.21"), std::string::npos);
    EXPECT_NE(res->body.find("tester @ "), std::string::npos);
    // The page exposes the token to anyone who can load it. This is why the next test requires a
    // foreign Host header to be refused before any page is built.
    EXPECT_NE(res->body.find("window.__MORVA_TOKEN = \"" + p.token() + "\""), std::string::npos);
    EXPECT_EQ(res->body.find("%%"), std::string::npos);
  }
}

TEST(LocalServer, RefusesRequestsForeignHostsSend) {
  FakeHub hub;
  Program p(hub.url());
  httplib::Client c("127.0.0.1", p.port());
  for (const char* path : {"/ui", "/health", "/events"}) {
    auto res = c.Get(path, httplib::Headers{{"Host", "rebound.example:" + std::to_string(p.port())}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_EQ(res->body.find(p.token()), std::string::npos);
  }
  // The same connection with Host "localhost" is accepted. So the refusal depends on the name in
  // the header, not on where the connection comes from.
  auto ok = c.Get("/ui", httplib::Headers{{"Host", "localhost:" + std::to_string(p.port())}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// A second copy on a taken port says so and ends; it never announces a token
// that requests would then carry to the other program.
TEST(LocalServer, SecondProgramOnABusyPortFailsClearly) {
  FakeHub hub;
  Program first(hub.url());
  ASSERT_EQ(first.token().size(), 32u);
  // waitReady is false because this copy never prints READY; waiting for it would block. The -port
  // flag points the copy at the port the first program already holds.
  Program second(hub.url(), {.args = {"-subprocess", "-port=" + std::to_string(first.port())}, .waitReady = false});
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_EQ(second.out().find("READY"), std::string::npos) << second.out();
  EXPECT_EQ(second.out().find("[server] listening"), std::string::npos);
  EXPECT_NE(second.err().find("ERROR: cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                              ": address already in use"),
            std::string::npos)
      << second.err();
  // The first program must still answer on its port after the second one failed there.
  EXPECT_EQ(first.get("/health")->status, 200) << "the first copy is untouched";
}

// A client that connects during a session first gets that session's lines again, in order. A final
// line arrives as "refined" and an interim one as "draft". chunk_id is the utterance id and the
// engine is "web-speech".
TEST(LocalServer, NewEventClientGetsTheSessionsTranscriptsFirst) {
  FakeHub hub;
  Program p(hub.url());
  ASSERT_EQ(p.post("/sessions/start", R"({"category":"meeting"})")->status, 200);
  for (int i = 1; i <= 5; ++i) {
    // Utterance 3 is interim, so index 2 of `got` must be the one "draft" event.
    std::string state = i == 3 ? "interim" : "final";
    auto res = p.post("/transcribe/text", R"({"utterance_id":)" + std::to_string(i) + R"(,"text":"line )" +
                                              std::to_string(i) + R"(","state":")" + state + R"("})");
    ASSERT_EQ(res->body, "{\"ok\":true}\n");
  }
  EventStream events(p.port(), p.token());
  // Five lines minus the one interim line leaves four "refined" events to wait for. Checking that
  // at least five events arrived makes the draft count as well.
  auto got = events.waitFor("refined", 4);
  ASSERT_GE(got.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].name, i == 2 ? "draft" : "refined") << i;
    auto t = json(got[i].data);
    EXPECT_EQ(core::jsonNumber(t, "chunk_id"), i + 1);
    EXPECT_EQ(core::jsonString(t, "engine"), "web-speech");
  }
  ASSERT_EQ(p.post("/sessions/stop", "")->status, 200);
  events.waitFor("session_stop");
  // This client connects after the stop. Its first event must be the next session_start, not a
  // replay of the stopped session.
  EventStream after(p.port(), p.token());
  ASSERT_EQ(p.post("/sessions/start", "")->status, 200);
  auto fresh = after.waitFor("session_start");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh.front().name, "session_start") << "nothing is replayed once the session has stopped";
}
