// What happens to speech when things go wrong: the hub away, no token, a
// refused token, a kill, a stop in the middle of a sentence, a shutdown with
// chunks still waiting. The built program, a stand-in microphone, a fake hub.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "core/json.h"
#include "core/text.h"
#include "recording/audio.h"
#include "tests/recording/pcm.h"
#include "tests/support/event_stream.h"

using namespace rectest;
using testsupport::FakeHub;
using testsupport::json;
using testsupport::Program;

namespace fs = std::filesystem;

namespace {

// The chunk number of a transcription request, from its file part's name
// ("chunk3.wav"); the fake hub has parsed the form already.
long chunkOf(const httplib::Request& req) {
  if (!req.has_file("file")) return -1;
  return chunkOfRequest("filename=\"" + req.get_file_value("file").filename + "\"");
}

// The hub's transcription answers "words of chunk N" for chunk N.
void answerByChunk(FakeHub& hub) {
  hub.on("/api/v1/transcribe", [](const httplib::Request& req, httplib::Response& res) {
    long chunk = chunkOf(req);
    res.set_content(R"({"text":"words of chunk )" + std::to_string(chunk) + R"(","language_code":"en"})",
                    "application/json");
  });
}

std::string startSession(Program& p) {
  auto res = p.post("/sessions/start", R"({"category":"meeting"})");
  return res ? core::jsonString(json(res->body), "session_id") : std::string();
}

// Polls "/health" until `ok` holds for it; returns the last reply.
core::Json waitHealth(Program& p, const std::function<bool(const core::Json&)>& ok,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  core::Json h;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto res = p.get("/health")) {
      h = json(res->body);
      if (ok(h)) return h;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return h;
}

// The archived record of a session, once `ok` holds for it.
core::Json waitRecord(const std::string& store, const std::string& id,
                      const std::function<bool(const core::Json&)>& ok,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  core::Json last;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& line : splitLines(testsupport::readFile(store + "/sessions.jsonl"))) {
      auto rec = json(line);
      if (rec.is_object() && core::jsonString(rec, "session_id") == id) last = rec;
    }
    if (!last.is_null() && ok(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

std::set<std::string> finals(const core::Json& record) {
  std::set<std::string> out;
  if (record.contains("transcripts") && record["transcripts"].is_array())
    for (const auto& t : record["transcripts"]) out.insert(core::jsonString(t, "final"));
  return out;
}

std::set<std::string> wordsOf(std::initializer_list<int> chunks) {
  std::set<std::string> out;
  for (int c : chunks) out.insert("words of chunk " + std::to_string(c));
  return out;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The hub's copies of a session record, newest last.
std::vector<core::Json> syncedRecords(const FakeHub& hub, const std::string& id) {
  std::vector<core::Json> out;
  for (const auto& r : hub.requests("/api/v1/transcripts")) {
    auto rec = json(r.body);
    if (core::jsonString(rec, "session_id") == id) out.push_back(rec);
  }
  return out;
}

}  // namespace

// The hub is away while a session records and stops; the chunks wait on disk
// and the page is told why. When the hub answers again every chunk is
// transcribed into the archived record, the record is sent again, and the
// files kept only for the queue are gone.
TEST(Pipeline, HubAwayThenBackLosesNothing) {
  const int hubPort = testsupport::freePort();
  Recorder rec("http://127.0.0.1:" + std::to_string(hubPort), {tone(3)}, {{"MORVA_HUB_RETRY_CAP_MS", "300"}});
  auto& p = rec.p();
  testsupport::EventStream events(p.port(), p.token(), true);
  const std::string id = startSession(p);
  ASSERT_FALSE(id.empty());

  core::Json h = waitHealth(p, [](const core::Json& h) {
    return h["hub_queue"]["waiting"] == 3 && h["hub_queue"]["problem"] == "unreachable";
  });
  EXPECT_EQ(h["hub_queue"]["waiting"], 3) << h.dump();
  EXPECT_EQ(h["hub_queue"]["problem"], "unreachable") << h.dump();
  EXPECT_NE(core::jsonString(h["hub_queue"], "error"), "");
  auto ev = events.waitFor("hub_queue");
  ASSERT_FALSE(ev.empty());

  // Stopped while the hub is away: the record has no transcripts yet.
  auto stop = p.post("/sessions/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_TRUE(json(stop->body)["transcripts"].is_null()) << stop->body;
  const std::string dir = p.store() + "/chunks/" + id;
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"0001.queued", "0001.wav", "0002.queued", "0002.wav",
                                                    "0003.queued", "0003.wav"}));

  // The history's search knows the session, without its words yet.
  const std::string search = "/sessions/search?q=%22words%20of%20chunk%22";
  EXPECT_EQ(json(p.get(search)->body)["results"], core::Json::array());
  EXPECT_EQ(json(p.get("/sessions/history")->body)["sessions"][0]["lines"], 0);

  FakeHub hub(hubPort);
  answerByChunk(hub);
  core::Json record = waitRecord(p.store(), id, [](const core::Json& r) { return finals(r).size() == 3; });
  EXPECT_EQ(finals(record), wordsOf({1, 2, 3})) << record.dump();
  // The late transcripts rewrote the record: the search finds them.
  core::Json found = json(p.get(search)->body)["results"];
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["session_id"], id);
  EXPECT_EQ(found[0]["hits"], 3);
  EXPECT_NEAR(core::jsonNumber(record, "elevenlabs_cost_usd"), 0.001665, 1e-9);
  h = waitHealth(p, [](const core::Json& h) { return h["hub_queue"]["waiting"] == 0 && h["hub_queue"]["problem"] == ""; });
  EXPECT_EQ(h["hub_queue"]["problem"], "") << h.dump();
  // The hub gets the whole record again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline &&
         (syncedRecords(hub, id).empty() || finals(syncedRecords(hub, id).back()).size() < 3))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(syncedRecords(hub, id).empty());
  EXPECT_EQ(finals(syncedRecords(hub, id).back()), wordsOf({1, 2, 3}));
  // Audio saving is off: nothing of the chunks stays.
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{});
  // The page heard that the queue is empty again.
  const std::string empty = R"({"error":"","in_flight":0,"problem":"","retry_in_s":0,"waiting":0})";
  std::string lastQueue;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lastQueue != empty && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : events.events())
      if (e.name == "hub_queue") lastQueue = e.data;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(lastQueue, empty);
}

// Without a hub token chunks wait; a token set through the token endpoint
// sends them. A token the hub refuses pauses the queue, says so, and a new
// token resumes it.
TEST(Pipeline, NoTokenThenRefusedTokenThenAGoodOne) {
  FakeHub hub;
  std::string accepted = "none";
  std::mutex mu;
  hub.on("/api/v1/transcribe", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (req.get_header_value("Authorization") != "token " + accepted) {
      res.status = 401;
      res.set_content(R"({"error":"bad token"})", "application/json");
      return;
    }
    res.set_content(R"({"text":"words of chunk )" + std::to_string(chunkOf(req)) +
                        R"(","language_code":"en"})",
                    "application/json");
  });
  Recorder rec(hub.url(), {tone(2)}, {{"MORVA_TOKEN", ""}, {"MORVA_HUB_RETRY_CAP_MS", "300"}});
  auto& p = rec.p();
  const std::string id = startSession(p);
  ASSERT_FALSE(id.empty());
  core::Json h = waitHealth(p, [](const core::Json& h) { return h["hub_queue"]["waiting"] == 2; });
  EXPECT_EQ(h["hub_queue"]["problem"], "no_token") << h.dump();
  EXPECT_TRUE(hub.requests("/api/v1/transcribe").empty());
  EXPECT_TRUE(p.waitErr("[queue] no hub token: chunks wait until one is set\n"));

  // A token the hub refuses: the queue stops after the first answers.
  auto set = p.post("/api/ide/token", R"({"token":"mrv_refused_by_the_hub"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->body, "{\"ok\":true}\n");
  // Both chunks may have been sent before the first refusal came back: count
  // the hub's requests once neither is under way any more.
  h = waitHealth(p, [](const core::Json& h) {
    return h["hub_queue"]["problem"] == "token_refused" && h["hub_queue"]["in_flight"] == 0;
  });
  EXPECT_EQ(h["hub_queue"]["problem"], "token_refused") << h.dump();
  EXPECT_EQ(h["hub_queue"]["waiting"], 2);
  EXPECT_TRUE(p.waitErr("[queue] the hub refused the token (HTTP 401): transcription paused until a new token is set\n"));
  const size_t refused = hub.requests("/api/v1/transcribe").size();
  EXPECT_LE(refused, 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(hub.requests("/api/v1/transcribe").size(), refused) << "paused: nothing is retried with the same token";

  {
    std::lock_guard lock(mu);
    accepted = kHubToken;
  }
  ASSERT_TRUE(p.post("/api/ide/token", R"({"token":")" + kHubToken + R"("})"));
  h = waitHealth(p, [](const core::Json& h) { return h["hub_queue"]["waiting"] == 0; });
  EXPECT_EQ(h["hub_queue"]["problem"], "") << h.dump();
  auto live = p.get("/sessions/live");
  ASSERT_TRUE(live);
  auto lj = json(live->body);
  EXPECT_EQ(lj["session_id"], id);
  EXPECT_EQ(lj["state"], "recording");
  std::set<std::string> got;
  for (const auto& t : lj["transcripts"]) got.insert(core::jsonString(t, "final"));
  EXPECT_EQ(got, wordsOf({1, 2}));
}

// Killed in the middle of a session: the next start files the session with
// what was transcribed, marked as recovered, and sends it to the hub.
TEST(Pipeline, KilledMidSessionIsFiledAtTheNextStart) {
  FakeHub hub;
  answerByChunk(hub);
  Recorder rec(hub.url(), {tone(2)});
  auto& p = rec.p();
  const std::string id = startSession(p);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(p.waitOut("words of chunk 2"));
  ASSERT_TRUE(p.waitOut("words of chunk 1"));
  p.signal(SIGKILL);
  p.waitExit();

  testsupport::ProgramOptions again;
  again.env = {{"HOME", p.home()}, {"XDG_CONFIG_HOME", p.home() + "/.config"}, {"MORVA_TOKEN", kHubToken}};
  Program next(hub.url(), again);
  ASSERT_TRUE(next.waitOut("[session] RECOVERED " + id + " (chunks=2, "));
  core::Json record = waitRecord(p.store(), id, [](const core::Json&) { return true; });
  EXPECT_EQ(record["recovered"], true) << record.dump();
  EXPECT_EQ(record["chunk_count"], 2);
  EXPECT_EQ(record["category"], "meeting");
  EXPECT_EQ(finals(record), wordsOf({1, 2}));
  EXPECT_NEAR(core::jsonNumber(record, "elevenlabs_cost_usd"), 0.00111, 1e-9);
  EXPECT_FALSE(fs::exists(p.store() + "/chunks/" + id + "/session.json"));
  // Keys in order, "recovered" among them.
  const std::string text = core::toJSON(record);
  EXPECT_NE(text.find(R"(,"machine":")"), std::string::npos);
  EXPECT_LT(text.find(R"("machine":)"), text.find(R"("recovered":true,"session_id":)"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && syncedRecords(hub, id).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(syncedRecords(hub, id).size(), 1u);
  EXPECT_EQ(syncedRecords(hub, id)[0]["recovered"], true);
  // A third start finds nothing more to file.
  next.signal(SIGTERM);
  next.waitExit();
  Program third(hub.url(), again);
  EXPECT_EQ(third.out().find("RECOVERED"), std::string::npos) << third.out();
}

// The last words: a stop 1.5 s into a chunk still sends those 1.5 s, and
// their transcript reaches the archived record and the hub.
TEST(Pipeline, StopMidSentenceKeepsTheLastWords) {
  FakeHub hub;
  std::mutex mu;
  std::map<long, std::string> files;  // what the hub was sent, per chunk
  hub.on("/api/v1/transcribe", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      files[chunkOf(req)] = req.get_file_value("file").content;
    }
    res.set_content(R"({"text":"words of chunk )" + std::to_string(chunkOf(req)) + R"(","language_code":"en"})",
                    "application/json");
  });
  const size_t oneAndAHalfSeconds = 48000;
  Recorder rec(hub.url(), {tone(2).substr(0, kChunk + oneAndAHalfSeconds)});
  auto& p = rec.p();
  const std::string id = startSession(p);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(p.waitOut("words of chunk 1"));
  auto stop = p.post("/sessions/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(json(stop->body)["chunk_count"], 2);
  core::Json record = waitRecord(p.store(), id, [](const core::Json& r) { return finals(r).size() == 2; });
  EXPECT_EQ(finals(record), wordsOf({1, 2}));
  // The last chunk's file holds exactly what was said: 1.5 s of samples.
  std::lock_guard lock(mu);
  EXPECT_TRUE(files[2] == recording::buildWAV(tone(2).substr(kChunk, oneAndAHalfSeconds)))
      << "the last chunk's file has " << files[2].size() << " bytes";
}

// A shutdown lets the requests under way finish and leaves the rest queued
// on disk; the next start sends them, and every chunk ends up in the record.
TEST(Pipeline, ShutdownFinishesWhatIsUnderWayAndKeepsTheRest) {
  FakeHub hub;
  std::atomic<int> answered{0};
  hub.on("/api/v1/transcribe", [&](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content(R"({"text":"words of chunk )" + std::to_string(chunkOf(req)) +
                        R"(","language_code":"en"})",
                    "application/json");
    ++answered;
  });
  Recorder rec(hub.url(), {tone(6)});
  auto& p = rec.p();
  const std::string id = startSession(p);
  ASSERT_FALSE(id.empty());
  // All six chunks read and queued: four of them under way.
  waitHealth(p, [](const core::Json& h) { return h["hub_queue"]["in_flight"] == 4 && h["hub_queue"]["waiting"] == 6; });
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(std::chrono::seconds(20)), 0);
  // The four under way were answered before the program ended, and are in the record.
  core::Json record = waitRecord(p.store(), id, [](const core::Json&) { return true; }, std::chrono::seconds(1));
  EXPECT_EQ(finals(record).size(), 4u) << record.dump();
  // ... and the hub got the record with them before the program ended.
  ASSERT_FALSE(syncedRecords(hub, id).empty());
  EXPECT_EQ(finals(syncedRecords(hub, id).back()).size(), 4u);
  const std::string dir = p.store() + "/chunks/" + id;
  int queued = 0;
  for (const auto& f : filesIn(dir)) queued += core::endsWith(f, ".queued");
  EXPECT_EQ(queued, 2);

  testsupport::ProgramOptions again;
  again.env = {{"HOME", p.home()}, {"XDG_CONFIG_HOME", p.home() + "/.config"}, {"MORVA_TOKEN", kHubToken}};
  Program next(hub.url(), again);
  EXPECT_TRUE(next.waitOut("[queue] 2 chunks from an earlier run wait for the hub\n"));
  record = waitRecord(p.store(), id, [](const core::Json& r) { return finals(r).size() == 6; });
  EXPECT_EQ(finals(record), wordsOf({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{});
}
