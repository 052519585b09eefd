// The recording endpoints of the built program: their answers, errors and
// the files and hub requests they lead to.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "core/json.h"
#include "tests/support/event_stream.h"
#include "tests/recording/pcm.h"

using namespace rectest;
using testsupport::EventStream;
using testsupport::json;
using testsupport::FakeHub;

namespace fs = std::filesystem;

namespace {

// One form field: a non-empty filename makes form() send it as a file part with an audio/wav
// content type; otherwise it is a plain text field.
struct Part {
  std::string name, filename, data;
};

// Shared by form() and the Content-Type header in upload(); the two must match or the server
// cannot split the body.
const std::string kBoundary = "xYzBoundary42";

// Builds a multipart body by hand, in the order the parts are given, so a test can put session_id
// before or after the file; the last boundary ends with two dashes.
std::string form(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"\r\nContent-Type: audio/wav";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

// Posts a form to /audio/chunk, with the token unless withToken is false.
httplib::Result upload(testsupport::Program& p, const std::vector<Part>& parts, bool withToken = true) {
  return p.post("/audio/chunk", form(parts), withToken, "multipart/form-data; boundary=" + kBoundary);
}

// The program with a hub token and a microphone that stays silent.
struct Quiet {
  // Extra environment entries and flags replace the defaults, so a caller that passes args must
  // list -subprocess itself.
  explicit Quiet(const std::string& hubURL, std::map<std::string, std::string> env = {},
                 std::vector<std::string> args = {"-subprocess"})
      : rec(hubURL, {""}, std::move(env), std::move(args)) {}
  Recorder rec;
  testsupport::Program& p() { return rec.p(); }
};

// Checks the status and the exact body; the ASSERT only returns from this helper, so the calling
// test goes on after a failed request.
void expectReply(const httplib::Result& res, int status, const std::string& body) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status) << res->body;
  EXPECT_EQ(res->body, body);
}

}  // namespace

// Every endpoint answers a GET without a token with 405, not 401, so the method is checked before
// the token; a POST without a token then gets 401.
TEST(SessionEndpoints, MethodBeforeTokenThenErrors) {
  FakeHub hub;
  Quiet q(hub.url());
  auto& p = q.p();
  for (const char* path : {"/sessions/start", "/sessions/stop", "/audio/chunk", "/sessions/retranscribe",
                           "/transcribe/text"}) {
    expectReply(p.get(path, false), 405, "POST only\n");
    expectReply(p.post(path, "{}", false), 401, "unauthorized\n");
  }
  // Stopping with no session is not an HTTP error: status 200 with an error object.
  expectReply(p.post("/sessions/stop", ""), 200, "{\"error\":\"not recording\"}\n");
  expectReply(p.post("/sessions/start", R"({"category":"Meeting"})"), 200,
              R"j({"error":"invalid category \"Meeting\" (valid: [working meeting testing private public])"})j" "\n");

  // No body, an empty body, an empty or non-text category: a working session.
  for (const char* body : {"", "{}", R"({"category":""})", R"({"category":7})", "not json"}) {
    auto start = p.post("/sessions/start", body);
    ASSERT_TRUE(start);
    auto v = json(start->body);
    EXPECT_EQ(v["category"], "working") << body;
    const std::string id = core::jsonString(v, "session_id");
    // Refused while recording, even with an invalid category.
    expectReply(p.post("/sessions/start", R"({"category":"nope"})"), 200,
                "{\"error\":\"already recording session " + id + "\"}\n");
    auto stop = p.post("/sessions/stop", "");
    ASSERT_TRUE(stop);
    auto rec = json(stop->body);
    // A session stopped without chunks reports zero chunks, a cost written as 0 and null
    // transcripts; the raw-body search below also pins key order and the user field, which the
    // parsed lookups do not check.
    EXPECT_EQ(rec["chunk_count"], 0);
    EXPECT_EQ(core::toJSON(rec["elevenlabs_cost_usd"]), "0");
    EXPECT_TRUE(rec["transcripts"].is_null());
    EXPECT_NE(stop->body.find(R"("transcripts":null,"user":"tester"})"), std::string::npos);
  }
}

// Sessions started in the same minute with the same category get distinct
// ids and folders: the later ones carry "-2", "-3".
TEST(SessionEndpoints, SameMinuteStartsKeepApart) {
  FakeHub hub;
  Quiet q(hub.url());
  auto& p = q.p();
  std::vector<std::string> ids;
  // Each start is stopped at once so the next is allowed; all three share one category, so only a
  // suffix can tell them apart.
  for (int i = 0; i < 3; ++i) {
    ids.push_back(core::jsonString(json(p.post("/sessions/start", R"({"category":"meeting"})")->body), "session_id"));
    p.post("/sessions/stop", "");
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  // Each id, suffixed or not, gets its own folder under chunks/.
  for (const auto& id : ids) EXPECT_TRUE(fs::is_directory(p.store() + "/chunks/" + id)) << id;
  // Within one minute (nearly always): the suffixes follow the first id.
  if (ids[2].rfind(ids[0], 0) == 0) {
    EXPECT_EQ(ids[1], ids[0] + "-2");
    EXPECT_EQ(ids[2], ids[0] + "-3");
  }
  // The first three lines of the session log are the three sessions in the order they were
  // started.
  auto lines = splitLines(testsupport::readFile(p.store() + "/sessions.jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(core::jsonString(json(lines[i]), "session_id"), ids[i]);
}

// A stop sends the session to the hub's transcripts endpoint; the fake answers 500, and stderr
// must carry the status and the reply body.
TEST(SessionEndpoints, FailedHubSyncIsReported) {
  FakeHub hub;
  hub.reply("/api/v1/transcripts", 500, "sync is down", "text/plain");
  Quiet q(hub.url());
  auto& p = q.p();
  p.post("/sessions/start", "");
  p.post("/sessions/stop", "");
  EXPECT_TRUE(p.waitErr("[hub-sync] HTTP 500: sync is down\n"));
}

// Each malformed upload gets its own 400: a body that is not multipart, a form without a file
// field, and a 43-byte file, one short of the 44 accepted. A 44-byte file passes these checks and
// only then meets the not-recording reply.
TEST(AudioChunk, ErrorsAndIdle) {
  FakeHub hub;
  Quiet q(hub.url());
  auto& p = q.p();
  auto notForm = p.post("/audio/chunk", "{}");
  ASSERT_TRUE(notForm);
  EXPECT_EQ(notForm->status, 400);
  EXPECT_EQ(notForm->body.rfind("parse: ", 0), 0u) << notForm->body;
  expectReply(upload(p, {{"session_id", "", "s-x"}}), 400, "file field missing: http: no such file\n");
  expectReply(upload(p, {{"file", "a.wav", std::string(43, 'w')}}), 400, "WAV too small\n");
  expectReply(upload(p, {{"file", "a.wav", std::string(44, 'w')}}), 200, "{\"error\":\"not recording\"}\n");
  // Refused uploads leave the chunk count at zero.
  EXPECT_EQ(json(p.get("/health", false)->body)["current_chunk_count"], 0);
}

// Uploads during a session are counted with the session's chunks, saved and
// transcribed without the energy gate; a form session id files the chunk
// under that id, but only when it is a plain folder name.
TEST(AudioChunk, CountedSavedAndTranscribed) {
  FakeHub hub;
  hub.reply("/api/v1/transcribe", 200, R"({"text":"from the host","language_code":"en"})");
  // -no-save-audio=false turns saving on, so the chunk files checked below are written.
  Quiet q(hub.url(), {}, {"-subprocess", "-no-save-audio=false"});
  auto& p = q.p();
  EventStream events(p.port(), p.token());
  const std::string id =
      core::jsonString(json(p.post("/sessions/start", R"({"category":"testing"})")->body), "session_id");

  const std::string small(44, 'w');
  // Chunk numbers count every upload of the session, whatever session id the form names.
  expectReply(upload(p, {{"file", "x.wav", small}}), 200, "{\"chunk\":1,\"ok\":true}\n");
  expectReply(upload(p, {{"session_id", "", "s-elsewhere"}, {"file", "x.wav", small}}), 200,
              "{\"chunk\":2,\"ok\":true}\n");
  // An id with a path separator is not a plain folder name: the chunk is still numbered and
  // transcribed under that id, but is saved neither at the escaped path nor in the session's
  // folder.
  expectReply(upload(p, {{"file", "x.wav", small}, {"session_id", "", "../escape"}}), 200,
              "{\"chunk\":3,\"ok\":true}\n");
  // Bigger than what the form keeps in memory: arrives whole all the same.
  std::string big(13 * 1024 * 1024 + 5, '\0');
  // The pattern i*7 mod 251 repeats every 251 bytes, so a dropped, doubled or shifted block in the
  // 13 MiB body changes the saved file.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  expectReply(upload(p, {{"file", "big.wav", big}}), 200, "{\"chunk\":4,\"ok\":true}\n");

  EXPECT_EQ(testsupport::readFile(p.store() + "/chunks/" + id + "/0001.wav"), small);
  EXPECT_EQ(testsupport::readFile(p.store() + "/chunks/s-elsewhere/0002.wav"), small);
  EXPECT_FALSE(fs::exists(p.store() + "/escape"));
  EXPECT_FALSE(fs::exists(p.store() + "/chunks/" + id + "/0003.wav"));
  EXPECT_TRUE(testsupport::readFile(p.store() + "/chunks/" + id + "/0004.wav") == big);
  // The log line names the chunk number and the upload's byte size.
  EXPECT_TRUE(std::regex_search(p.out(), std::regex(R"(\n  \[audio/chunk\] \d\d:\d\d:\d\d chunk 2  wav=44 bytes\n)")));

  // Waits for four refined events and maps each chunk number to the session id it was transcribed
  // under.
  auto ev = events.waitFor("refined", 4);
  std::map<std::string, std::string> sessionOfChunk;
  for (const auto& e : ev) {
    if (e.name != "refined") continue;
    auto t = json(e.data);
    EXPECT_EQ(t["category"], "testing");
    sessionOfChunk[std::to_string(t["chunk_id"].get<int>())] = core::jsonString(t, "session_id");
  }
  EXPECT_EQ(sessionOfChunk["1"], id);
  EXPECT_EQ(sessionOfChunk["2"], "s-elsewhere");
  EXPECT_EQ(sessionOfChunk["3"], "../escape");
  EXPECT_EQ(sessionOfChunk["4"], id);
  // The count includes the chunks filed under other session ids.
  EXPECT_EQ(json(p.get("/health", false)->body)["current_chunk_count"], 4);
}

TEST(AudioChunk, UploadsToTheBucketWhenAsked) {
  FakeHub hub;
  Quiet q(hub.url(), {{"AWS_DEFAULT_REGION", "<unset>"}});
  auto& p = q.p();
  // Switching save_to_s3 on returns all five settings, with only that one changed.
  expectReply(p.post("/settings", R"({"save_to_s3":true})"), 200,
              R"({"auto_screenshots":false,"recognizer_lang":"en-US","save_audio":false,"save_to_s3":true,"trace_logs":false})"
              "\n");
  const std::string id = core::jsonString(json(p.post("/sessions/start", "")->body), "session_id");
  const std::string wav = "RIFF" + std::string(60, 'a');
  upload(p, {{"file", "x.wav", wav}});
  const std::string machine = core::jsonString(json(p.get("/health", false)->body), "machine");

  // The stand-in writes its arguments, then its standard input.
  std::string args, body;
  // Polls every 20 ms, up to 500 times, until a recorded .body file equals the uploaded WAV; the
  // .args file with the same stem holds that upload's command line.
  for (int i = 0; i < 500 && body != wav; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& e : fs::directory_iterator(q.rec.files.path)) {
      if (e.path().extension() != ".args") continue;
      args = testsupport::readFile(e.path().string());
      auto bodyPath = e.path();
      body = testsupport::readFile(bodyPath.replace_extension(".body").string());
    }
  }
  // The object address joins the bucket, the machine name from /health, the session id and the
  // padded chunk name; the region is eu-west-1.
  EXPECT_EQ(args, "s3 cp - s3://morva-artefacts/" + machine + "/" + id +
                      "/0001.wav --region eu-west-1 --content-type audio/wav\n");
  EXPECT_EQ(body, wav);
}

TEST(Retranscribe, QueuesTheSavedChunksOfAPastSession) {
  FakeHub hub;
  hub.reply("/api/v1/transcribe", 200, R"({"text":"again","language_code":"en"})");
  Quiet q(hub.url());
  auto& p = q.p();
  // A past session laid out by hand: two numbered chunks, plus a text file, an upper-case .WAV and
  // a subfolder.
  const std::string dir = p.store() + "/chunks/s-2025-03-14-0930-meeting";
  testsupport::writeFile(dir + "/0003.wav", "RIFF3");
  testsupport::writeFile(dir + "/0007.wav", "RIFF7");
  testsupport::writeFile(dir + "/notes.txt", "n");
  testsupport::writeFile(dir + "/x.WAV", "n");
  fs::create_directories(dir + "/screenshots");
  // The archived record supplies the meeting category that the refined events carry.
  testsupport::writeFile(p.store() + "/sessions.jsonl",
                         R"({"category":"meeting","session_id":"s-2025-03-14-0930-meeting"})" "\n");
  EventStream events(p.port(), p.token());

  // chunks_found counts all five entries of the folder; queued counts only the two lower-case .wav
  // files, whose numbers 3 and 7 become the chunk ids.
  expectReply(p.post("/sessions/retranscribe", R"({"session_id":"s-2025-03-14-0930-meeting"})"), 200,
              R"({"chunks_found":5,"ok":true,"queued":2,"session_id":"s-2025-03-14-0930-meeting"})" "\n");
  EXPECT_TRUE(p.waitOut("  [retranscribe] s-2025-03-14-0930-meeting: 2 chunks queued\n"));
  auto reqs = hub.waitFor("/api/v1/transcribe", 2);
  ASSERT_EQ(reqs.size(), 2u);
  auto ev = events.waitFor("refined", 2);
  std::set<int> chunks;
  for (const auto& e : ev) {
    if (e.name != "refined") continue;
    auto t = json(e.data);
    EXPECT_EQ(t["category"], "meeting");
    EXPECT_EQ(t["session_id"], "s-2025-03-14-0930-meeting");
    chunks.insert(t["chunk_id"].get<int>());
  }
  EXPECT_EQ(chunks, (std::set<int>{3, 7}));
  // The archived record gets the new transcripts; the saved chunks stay.
  std::string line;
  // Polls every 50 ms, up to 200 times, until the archived line holds chunk 7; the file holds one
  // record, so the whole file parses as it.
  for (int i = 0; i < 200 && line.find("\"chunk_id\":7") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line = testsupport::readFile(p.store() + "/sessions.jsonl");
  }
  auto record = json(line);
  ASSERT_EQ(record["transcripts"].size(), 2u) << line;
  EXPECT_EQ(record["transcripts"][0]["final"], "again");
  EXPECT_TRUE(fs::exists(dir + "/0003.wav") && fs::exists(dir + "/0007.wav"));
}

TEST(Retranscribe, Errors) {
  FakeHub hub;
  Quiet q(hub.url());
  auto& p = q.p();
  // A body that is not JSON and a session_id that is not a string both get bad json; a missing id
  // gets its own message.
  expectReply(p.post("/sessions/retranscribe", "{oops"), 400, "bad json\n");
  expectReply(p.post("/sessions/retranscribe", R"({"session_id":5})"), 400, "bad json\n");
  expectReply(p.post("/sessions/retranscribe", "{}"), 400, "session_id required\n");
  // An unknown id reports 404 with the failed open of its folder path.
  expectReply(p.post("/sessions/retranscribe", R"({"session_id":"s-none"})"), 404,
              "session dir not found: open " + p.store() + "/chunks/s-none: no such file or directory\n");
  // Ids that climb out of chunks/ or name a subfolder are answered as not found, like unknown
  // ones.
  for (const char* bad : {"..", "../chunks", "a/b"}) {
    auto res = p.post("/sessions/retranscribe", core::toJSON(core::jsonMap({{"session_id", bad}})));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << bad;
    EXPECT_EQ(res->body.rfind("session dir not found: ", 0), 0u) << res->body;
  }
}

TEST(Settings, ReadByAnyoneChangedWithTheToken) {
  FakeHub hub;
  Quiet q(hub.url());
  auto& p = q.p();
  const std::string defaults =
      R"({"auto_screenshots":false,"recognizer_lang":"en-US","save_audio":false,"save_to_s3":false,"trace_logs":false})"
      "\n";
  // Reads need no token; a change without one is refused.
  expectReply(p.get("/settings", false), 200, defaults);
  expectReply(p.post("/settings", R"({"save_audio":true})", false), 401, "unauthorized\n");
  // An unreadable body changes nothing, and the reply is the current settings.
  expectReply(p.post("/settings", "not json"), 200, defaults);
  // This mix of a language with wrongly typed and null fields leaves every setting as it was.
  expectReply(p.post("/settings", R"({"recognizer_lang":"de-DE","trace_logs":"yes","save_to_s3":null})"), 200,
              defaults);
  expectReply(p.post("/settings", R"({"save_audio":true})"), 200,
              R"({"auto_screenshots":false,"recognizer_lang":"en-US","save_audio":true,"save_to_s3":false,"trace_logs":false})"
              "\n");
  // Turning save_audio on writes no [settings] line; the language change below does write one.
  EXPECT_EQ(p.out().find("[settings]"), std::string::npos);
  // Here the language and auto_screenshots change, while trace_logs, sent as a number, stays
  // false.
  expectReply(p.post("/settings", R"({"recognizer_lang":"tr-TR","auto_screenshots":true,"trace_logs":1})"), 200,
              R"({"auto_screenshots":true,"recognizer_lang":"tr-TR","save_audio":true,"save_to_s3":false,"trace_logs":false})"
              "\n");
  EXPECT_TRUE(p.waitOut("[settings] recognizer_lang \xE2\x86\x92 tr-TR\n"));
  auto health = json(p.get("/health", false)->body);
  EXPECT_EQ(health["save_audio"], true);
  EXPECT_EQ(health["recognizer_lang"], "tr-TR");
}

TEST(TextEndpoint, DraftThenFinalDuringASession) {
  FakeHub hub;
  Quiet q(hub.url());
  auto& p = q.p();
  // Text outside a session is refused the same way as chunks and stops.
  expectReply(p.post("/transcribe/text", R"({"utterance_id":1,"text":"hi","state":"final"})"), 200,
              "{\"error\":\"not recording\"}\n");
  auto bad = p.post("/transcribe/text", "{nope");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_FALSE(bad->body.empty());

  EventStream events(p.port(), p.token());
  const std::string id =
      core::jsonString(json(p.post("/sessions/start", R"({"category":"meeting"})")->body), "session_id");
  // Utterance 4 goes as a partial and then as a final; the draft and refined events come at
  // positions 1 and 2, and the final carries the utterance id as its chunk_id together with the
  // session's category and id.
  expectReply(p.post("/transcribe/text", R"({"utterance_id":4,"text":"hello wor","state":"partial"})"), 200,
              "{\"ok\":true}\n");
  expectReply(p.post("/transcribe/text", R"({"utterance_id":4,"text":"hello world","state":"final","lang":"en"})"),
              200, "{\"ok\":true}\n");
  auto ev = events.waitFor("refined");
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[1].name, "draft");
  EXPECT_NE(ev[1].data.find(R"("id":4,"engine":"web-speech","draft":"hello wor","timestamp":)"), std::string::npos);
  EXPECT_EQ(ev[2].name, "refined");
  EXPECT_NE(ev[2].data.find(R"("engine":"web-speech","final":"hello world","lang":"en","timestamp":)"),
            std::string::npos);
  EXPECT_NE(ev[2].data.find(R"("category":"meeting","session_id":")" + id + R"(","chunk_id":4,"state":"final"})"),
            std::string::npos);
  // Only the final counts as a live transcript.
  EXPECT_EQ(json(p.get("/health", false)->body)["live_transcript_count"], 1);
  // The final is the log's second line, tab-separated with the session id, category, chunk number,
  // state and text.
  auto log = splitLines(testsupport::readFile(p.store() + "/transcripts.log"));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[1].find("\t" + id + "\tmeeting\tchunk=4\tfinal\thello world"), std::string::npos) << log[1];
}

TEST(Dictionary, ServedAsHeldWithoutAToken) {
  FakeHub hub;
  Quiet q(hub.url());
  auto& p = q.p();
  // The dictionary file is seeded at start with 16 entries and served without a token, byte for
  // byte, as application/json.
  auto res = p.get("/dictionary", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, testsupport::readFile(p.store() + "/dictionary.json"));
  EXPECT_EQ(res->body.rfind(R"([{"from":[)", 0), 0u);
  EXPECT_TRUE(p.waitOut("Dictionary: seeded " + p.store() + "/dictionary.json (16 entries)\n"));
}
