// The road of a chunk through the built program: stand-in microphone, fake hub.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>

#include "core/json.h"
#include "core/text.h"
#include "recording/audio.h"
#include "tests/support/event_stream.h"
#include "tests/recording/pcm.h"
#include "tests/support/wire_tap.h"

using namespace rectest;
using testsupport::EventStream;
using testsupport::json;
using core::endsWith;
using testsupport::FakeHub;

namespace fs = std::filesystem;

namespace {

std::string startSession(testsupport::Program& p, const std::string& body) {
  auto res = p.post("/sessions/start", body);
  if (!res) return {};
  return core::jsonString(json(res->body), "session_id");
}

bool processGone(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int readPid(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::string text = testsupport::readFile(path);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Waits until a request to `path` whose body contains `text` has arrived.
std::optional<testsupport::RecordedRequest> waitForBody(const FakeHub& hub, const std::string& path,
                                                        const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : hub.requests(path))
      if (r.body.find(text) != std::string::npos) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

const char* kTurkishReply =
    R"({"text":" merhaba dünya ","language_code":"tur","language_probability":0.98,"words":[)"
    R"({"text":"merhaba","start":0.1,"end":0.4,"speaker_id":"speaker_0"},)"
    R"({"text":"dünya","start":0.5,"end":0.9,"speaker_id":"speaker_1"}]})";

}  // namespace

// Two silent chunks and one voiced chunk: the voiced one is saved as 0003.wav,
// sent to the hub with the dictionary, announced, translated, costed, and
// frozen into the record that is appended and synced at stop.
TEST(RecordingFlow, VoicedChunkTravelsToTheHubAndIntoTheRecord) {
  FakeHub hub;
  testsupport::WireTap tap(hub.port());
  hub.reply("/api/v1/transcribe", 200, kTurkishReply);
  hub.reply("/api/v1/translate", 200, R"({"translation":"  hello world "})");
  const std::string voiced = tone(1);
  Recorder rec(tap.url(), {silence(2) + voiced}, {}, {"-subprocess", "-no-save-audio=false"});
  auto& p = rec.p();
  ASSERT_FALSE(p.token().empty()) << p.err();
  EventStream events(p.port(), p.token());

  auto start = p.post("/sessions/start", R"({"category":"meeting"})");
  ASSERT_TRUE(start);
  const std::string id = core::jsonString(json(start->body), "session_id");
  ASSERT_TRUE(std::regex_match(id, std::regex(R"(s-\d{4}-\d\d-\d\d-\d{4}-meeting)"))) << id;
  EXPECT_EQ(start->body, R"({"category":"meeting","session_id":")" + id + R"(","state":"recording"})" "\n");

  // The request as the hub received it, byte for byte.
  ASSERT_EQ(hub.waitFor("/api/v1/transcribe").size(), 1u);
  auto raw = tap.requests("POST /api/v1/transcribe ");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].header("Authorization"), "token " + kHubToken);
  std::smatch m;
  std::string contentType = raw[0].header("Content-Type");
  ASSERT_TRUE(std::regex_match(contentType, m, std::regex(R"(multipart/form-data; boundary=(----morva\d{19,}))")))
      << contentType;
  const std::string b = m[1].str();
  const std::string dictionary = testsupport::readFile(p.store() + "/dictionary.json");
  ASSERT_EQ(dictionary.rfind(R"([{"from":[)", 0), 0u);
  const std::string wantBody = "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chunk3.wav\"\r\n"
                               "Content-Type: audio/wav\r\n\r\n" +
                               recording::buildWAV(voiced) + "\r\n--" + b +
                               "\r\nContent-Disposition: form-data; name=\"custom_spelling\"\r\n\r\n" + dictionary +
                               "\r\n--" + b + "--\r\n";
  EXPECT_TRUE(raw[0].body == wantBody) << "body of " << raw[0].body.size() << " bytes differs";

  // Announced, then announced again with its translation.
  auto ev = events.waitFor("refined", 2);
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0].name, "session_start");
  EXPECT_EQ(ev[0].data, R"({"session_id":")" + id + R"(","category":"meeting"})");
  ASSERT_EQ(ev[1].name, "refined");
  std::regex shape(R"(\{"id":3,"engine":"elevenlabs","final":"merhaba dünya","lang":"tur",)"
                   R"("speakers":"\[tester\] merhaba \[speaker_1\] dünya","timestamp":\d+(\.\d{1,3})?,"machine":"[^"]+",)"
                   R"("category":"meeting","session_id":")" +
                   id + R"(","chunk_id":3,"state":"final"\})");
  EXPECT_TRUE(std::regex_match(ev[1].data, shape)) << ev[1].data;
  ASSERT_EQ(ev[2].name, "refined");
  EXPECT_NE(ev[2].data.find(R"("final":"merhaba dünya","translation":"hello world","lang":"tur")"), std::string::npos)
      << ev[2].data;

  auto translate = hub.waitFor("/api/v1/translate");
  ASSERT_EQ(translate.size(), 1u);
  EXPECT_EQ(translate[0].body, R"({"source_lang":"tur","target_lang":"English","text":"merhaba dünya"})");
  EXPECT_EQ(translate[0].header("Authorization"), "token " + kHubToken);
  auto feed = hub.waitFor("/api/v1/meeting/transcript", 2);
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].header("Authorization"), "token " + kHubToken);
  EXPECT_EQ(feed[0].body.rfind(R"({"machine":")", 0), 0u);
  EXPECT_NE(feed[0].body.find(R"(","session_id":")" + id + R"(","transcripts":[{"id":3,"engine":"elevenlabs")"),
            std::string::npos);
  EXPECT_TRUE(endsWith(feed[0].body, R"("state":"final"}],"user":"tester"})")) << feed[0].body;

  ASSERT_TRUE(p.waitOut("  [elevenlabs] chunk 3 (tur) \xE2\x86\x92 merhaba dünya  cost=$0.0006\n"));
  EXPECT_TRUE(p.waitOut("[mic] capturing for " + id + "\n"));
  EXPECT_TRUE(std::regex_search(p.out(), std::regex(R"(\n  \d\d:\d\d:\d\d  )" + id + R"( chunk 3  rms=9000000  \(audio saved\)\n)")));
  EXPECT_EQ(p.out().find(" chunk 1  rms="), std::string::npos) << "silent chunks are not reported";

  // Only the voiced chunk is on disk, as a WAV file.
  const std::string dir = p.store() + "/chunks/" + id;
  EXPECT_EQ(testsupport::readFile(dir + "/0003.wav"), recording::buildWAV(voiced));
  EXPECT_FALSE(fs::exists(dir + "/0001.wav"));
  EXPECT_FALSE(fs::exists(dir + "/0002.wav"));

  auto health = json(p.get("/health", false)->body);
  EXPECT_EQ(health["current_chunk_count"], 3);
  EXPECT_EQ(core::toJSON(health["current_elevenlabs_cost_usd"]), "0.000555");
  EXPECT_EQ(health["live_transcript_count"], 1);

  auto stop = p.post("/sessions/stop", "");
  ASSERT_TRUE(stop);
  auto record = json(stop->body);
  EXPECT_EQ(record["chunk_count"], 3);
  EXPECT_EQ(core::toJSON(record["elevenlabs_cost_usd"]), "0.000555");
  EXPECT_EQ(record["category"], "meeting");
  EXPECT_EQ(record["user"], "tester");
  ASSERT_EQ(record["transcripts"].size(), 1u);
  EXPECT_EQ(record["transcripts"][0]["translation"], "hello world");
  EXPECT_EQ(stop->body.find(R"({"category":"meeting","chunk_count":3,"duration_s":)"), 0u) << stop->body;

  // The same line in sessions.jsonl, and the same record at the hub.
  EXPECT_EQ(testsupport::readFile(p.store() + "/sessions.jsonl"), stop->body);
  auto sync = hub.waitFor("/api/v1/transcripts");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].body + "\n", stop->body);
  EXPECT_EQ(sync[0].header("Authorization"), "token " + kHubToken);
  EXPECT_EQ(sync[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(p.waitOut("[hub-sync] OK " + id + "\n"));

  auto stopEvent = events.waitFor("session_stop");
  EXPECT_EQ(stopEvent.back().name, "session_stop");
  EXPECT_TRUE(std::regex_match(stopEvent.back().data,
                               std::regex(R"(\{"session_id":")" + id + R"(","duration_s":\d+,"chunk_count":3\})")))
      << stopEvent.back().data;
  EXPECT_TRUE(std::regex_search(p.out(), std::regex("\\[session\\] START " + id + " \\(category=meeting\\)\n")));
  EXPECT_TRUE(std::regex_search(p.out(), std::regex("\\[session\\] STOP  " + id + " \\(chunks=3, \\d+s\\)\n")));
  EXPECT_EQ(json(p.get("/health", false)->body)["current_chunk_count"], 3) << "kept after the stop";
}

// Parenthetical and non-Turkish/English replies are dropped with a console
// line; an empty language code passes. Only the accepted chunk costs.
// The page's level meter follows the microphone: high for voice, zero for
// digital silence, and zero once the session stops.
TEST(RecordingFlow, LevelEventsFollowTheMicrophone) {
  FakeHub hub;
  struct Case {
    std::string pcm;
    const char* level;
  } cases[] = {
      {tone(2), R"({"level":0.65})"},  // a square wave of 3000: -20.8 dBFS
      {tone(2, 30), R"({"level":0})"},  // -60.8 dBFS: at the bottom of the scale
      {silence(2), R"({"level":0})"},
  };
  for (const auto& c : cases) {
    Recorder rec(hub.url(), {c.pcm});
    auto& p = rec.p();
    EventStream events(p.port(), p.token(), true);
    ASSERT_FALSE(startSession(p, "").empty());
    auto levels = [&events](size_t count) {
      std::vector<std::string> out;
      for (const auto& e : events.waitFor("level", count))
        if (e.name == "level") out.push_back(e.data);
      return out;
    };
    auto playing = levels(1);
    ASSERT_FALSE(playing.empty());
    EXPECT_EQ(playing[0], c.level);
    ASSERT_TRUE(p.post("/sessions/stop", ""));
    auto stopped = levels(playing.size() + 1);
    ASSERT_GT(stopped.size(), playing.size());
    EXPECT_EQ(stopped.back(), R"({"level":0})");
  }
}

TEST(RecordingFlow, FiltersDropUnwantedReplies) {
  FakeHub hub;
  hub.on("/api/v1/transcribe", [](const httplib::Request& req, httplib::Response& res) {
    long chunk = -1;
    for (const auto& [name, file] : req.files)
      if (name == "file") chunk = std::stol(file.filename.substr(5));
    const char* replies[] = {"", R"({"text":"  (music)  ","language_code":"eng"})",
                             R"({"text":"Guten Tag","language_code":"deu"})",
                             R"({"text":"hello there","language_code":""})"};
    res.set_content(chunk >= 1 && chunk <= 3 ? replies[chunk] : "{}", "application/json");
  });
  Recorder rec(hub.url(), {tone(3)});
  auto& p = rec.p();
  EventStream events(p.port(), p.token());
  ASSERT_FALSE(startSession(p, "").empty());

  ASSERT_TRUE(p.waitErr("[filter] drop parenthetical chunk=1 (eng) \"(music)\"\n"));
  ASSERT_TRUE(p.waitErr("[filter] drop non-TR/EN chunk=2 (deu) \"Guten Tag\"\n"));
  ASSERT_TRUE(p.waitOut("  [elevenlabs] chunk 3 () \xE2\x86\x92 hello there  cost=$0.0006\n"));
  auto stop = json(p.post("/sessions/stop", "")->body);
  EXPECT_EQ(core::toJSON(stop["elevenlabs_cost_usd"]), "0.000555");
  ASSERT_EQ(stop["transcripts"].size(), 1u);
  EXPECT_EQ(stop["transcripts"][0]["final"], "hello there");
  EXPECT_FALSE(stop["transcripts"][0].contains("lang"));
  EXPECT_EQ(stop["category"], "working");
  size_t refined = 0;
  for (const auto& e : events.waitFor("session_stop")) refined += e.name == "refined";
  EXPECT_EQ(refined, 1u);
  EXPECT_TRUE(hub.requests("/api/v1/translate").empty());
}

// A hub answer other than 200 is reported with its first 200 bytes.
TEST(RecordingFlow, HubErrorIsReportedAndCostsNothing) {
  FakeHub hub;
  hub.reply("/api/v1/transcribe", 500, std::string(1000, 'x'), "text/plain");
  Recorder rec(hub.url(), {tone(1)});
  auto& p = rec.p();
  ASSERT_FALSE(startSession(p, R"({"category":"testing"})").empty());
  EXPECT_TRUE(p.waitErr("[elevenlabs] HTTP 500 chunk=1: " + std::string(200, 'x') + "...\n"));
  auto stop = json(p.post("/sessions/stop", "")->body);
  EXPECT_EQ(stop["chunk_count"], 1);
  EXPECT_EQ(core::toJSON(stop["elevenlabs_cost_usd"]), "0");
  EXPECT_TRUE(stop["transcripts"].is_null());
}

// With the period shortened, cost reports arrive at the user's chat space.
TEST(RecordingFlow, CostReportsGoToTheUsersSpace) {
  struct Case {
    std::string user, space;
  };
  for (const Case& c : {Case{"dedo", "dedo-agents"}, Case{"morva-limited", "tovin-agents"}}) {
    FakeHub hub;
    hub.reply("/api/v1/transcribe", 200, R"({"text":"hello","language_code":"en"})");
    Recorder rec(hub.url(), {tone(1)}, {{"MORVA_USER", c.user}, {"MORVA_COST_PERIOD_MS", "300"}});
    auto& p = rec.p();
    const std::string id = startSession(p, R"({"category":"private"})");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(p.waitOut("cost=$0.0006"));
    // A report made after the chunk was costed.
    auto report = waitForBody(hub, "/api/v1/chat", "$0.0006");
    ASSERT_TRUE(report);
    const auto& r = *report;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kHubToken);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    std::string machine = core::jsonString(json(p.get("/health", false)->body), "machine");
    std::regex shape(R"(\{"machine":")" + machine + R"(","space":")" + c.space + R"(","text":"\[)" + machine +
                     R"(\] )" + id + R"( · private · \d+m\d+s · 1 chunks · \$0\.0006","user":"morva-team-tool"\})");
    EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
    p.post("/sessions/stop", "");
    // A report whose request had started before the stop may still arrive:
    // count after more than one period.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t after = hub.requests("/api/v1/chat").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(hub.requests("/api/v1/chat").size(), after) << "the ticker ends with the session";
  }
}

// Stopping while the audio tool is in the middle of a chunk kills it, keeps
// the partial chunk (half a chunk of silence: counted, not sent) and writes
// the record.
TEST(RecordingFlow, StopMidChunkKillsTheAudioTool) {
  FakeHub hub;
  testsupport::TempDir logDir;
  Recorder rec(hub.url(), {tone(1) + silence(1).substr(0, kChunk / 2)}, {{"FAKE_FFMPEG_LOG", logDir / "ffmpeg.log"}});
  auto& p = rec.p();
  const std::string id = startSession(p, R"({"category":"meeting"})");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(p.waitOut(" chunk 1  rms="));
  int pid = readPid(rec.pidFile());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the stand-in microphone is still running";

  auto stop = p.post("/sessions/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(json(stop->body)["chunk_count"], 2);
  EXPECT_TRUE(processGone(pid));
  // The loop was either blocked in the half chunk (the kill ends the read) or
  // just between two reads when the stop came.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = p.err().find("[mic] stream ended: unexpected EOF\n") != std::string::npos ||
            p.out().find("[mic] cancelled \xE2\x80\x94 exiting capture loop\n") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << p.out() << p.err();
  // On Linux the default PulseAudio source, with no device detection run.
  EXPECT_EQ(testsupport::readFile(logDir / "ffmpeg.log"),
            "-f pulse -i default -hide_banner -loglevel warning -ar 16000 -ac 1 -f s16le -\n");
  EXPECT_EQ(testsupport::readFile(p.store() + "/sessions.jsonl"), stop->body);
}

// SIGTERM during a session writes its record, and the program waits for the
// hub to take it before it ends.
TEST(RecordingFlow, TerminationWritesTheRunningSessionsRecord) {
  FakeHub hub;
  hub.on("/api/v1/transcripts", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a slow hub
    res.set_content("{}", "application/json");
  });
  Recorder rec(hub.url(), {silence(2)}, {{"MORVA_TOKEN", "abcdefghijklmnopqrstuvwxyz0123"}});
  auto& p = rec.p();
  const std::string id = startSession(p, R"({"category":"public"})");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(p.waitOut("[mic] capturing for " + id));
  int pid = readPid(rec.pidFile());
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0);
  auto lines = splitLines(testsupport::readFile(p.store() + "/sessions.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "");
  auto record = json(lines[0]);
  EXPECT_EQ(record["session_id"], id);
  EXPECT_EQ(record["category"], "public");
  EXPECT_NE(p.out().find("[session] STOP  " + id + " (chunks="), std::string::npos);
  EXPECT_TRUE(processGone(pid));
  auto synced = hub.requests("/api/v1/transcripts");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].body, lines[0]);
  EXPECT_NE(p.out().find("[hub-sync] OK " + id), std::string::npos) << p.out() << p.err();
}

// An audio tool that cannot capture (no sound server, no device): its own
// words reach the console, "/health" and the control page's event stream.
// Without a hub token the session also says once that nothing is transcribed.
TEST(RecordingFlow, CaptureFailureIsReportedWithTheToolsReason) {
  FakeHub hub;
  Recorder rec(hub.url(), {silence(1)},
               {{"FAKE_FFMPEG_STDERR", "default: Connection refused\nCannot open audio device"}, {"MORVA_TOKEN", "<unset>"}});
  auto& p = rec.p();
  EventStream events(p.port(), p.token());
  const std::string id = startSession(p, R"({"category":"meeting"})");
  ASSERT_FALSE(id.empty());
  auto got = events.waitFor("capture_error");
  ASSERT_FALSE(got.empty());
  const std::string reason = "stream ended: EOF (ffmpeg exit status 1); default: Connection refused; Cannot open audio device";
  EXPECT_EQ(json(got.back().data), core::jsonMap({{"error", reason}, {"session_id", id}}));
  EXPECT_TRUE(p.waitErr("[mic] ffmpeg: Cannot open audio device\n"));
  // In this order; the session's own lines may come between them.
  const auto ended = p.err().find("[mic] stream ended: EOF\n");
  ASSERT_NE(ended, std::string::npos) << p.err();
  EXPECT_NE(p.err().find("[mic] ffmpeg: default: Connection refused\n", ended), std::string::npos) << p.err();
  auto health = json(p.get("/health", false)->body);
  EXPECT_EQ(health["state"], "recording");
  EXPECT_EQ(health["capture_running"], false);
  EXPECT_EQ(health["capture_error"], reason);
  const std::string noToken = "[session] no hub token: voiced chunks wait on disk until one is set. Set it in the Studio's token box, or put it in ";
  auto at = p.err().find(noToken);
  ASSERT_NE(at, std::string::npos) << p.err();
  EXPECT_EQ(p.err().find(noToken, at + 1), std::string::npos) << "said once";
}

// SIGKILL in the middle of a session leaves only whole lines behind, and the
// audio tool dies with the program.
TEST(RecordingFlow, KillLeavesNoBrokenRecordLine) {
  FakeHub hub;
  Recorder rec(hub.url(), {tone(2)});
  auto& p = rec.p();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(startSession(p, R"({"category":"testing"})").empty());
    ASSERT_TRUE(p.post("/sessions/stop", ""));
  }
  std::filesystem::remove(rec.pidFile());
  ASSERT_FALSE(startSession(p, R"({"category":"testing"})").empty());
  int pid = readPid(rec.pidFile());
  ASSERT_GT(pid, 0);
  p.signal(SIGKILL);
  p.waitExit();
  EXPECT_TRUE(processGone(pid));
  auto lines = splitLines(testsupport::readFile(p.store() + "/sessions.jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "");
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(json(lines[i]).is_object()) << lines[i];
}
