// Hostile input against the built program: names that try to leave the store,
// links out of it, JSON nested too deep or too large, from a request or from
// the hub. Each must be refused without touching a file, and the program must
// keep running with its session intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/json.h"
#include "core/text.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testsupport::FakeHub;
using testsupport::Program;
using testsupport::ProgramOptions;
using testsupport::TempDir;

// Every regular file and link under `root` with its content (or target).
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) files[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) files[rel] = testsupport::readFile(it->path().string());
    else files[rel + "/"] = "";
  }
  return files;
}

std::string record(const std::string& id) {
  return core::toJSON(core::jsonMap({{"category", "meeting"},
                                     {"chunk_count", 1},
                                     {"duration_s", 5},
                                     {"elevenlabs_cost_usd", 0},
                                     {"machine", "box"},
                                     {"session_id", id},
                                     {"started_at", "2025-03-14T09:30:00+01:00"},
                                     {"stopped_at", "2025-03-14T09:30:05+01:00"},
                                     {"transcripts", nullptr},
                                     {"user", "tester"}}));
}

std::string multipartChunk(const std::string& sessionID) {
  std::string wav(44 + 3200, '\0');
  std::string b = "----hostile";
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\n" + sessionID + "\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
         wav + "\r\n--" + b + "--\r\n";
}

struct Hostile : ::testing::Test {
  FakeHub hub;
  TempDir pm;
  TempDir outside;
  std::unique_ptr<Program> prog;

  void SetUp() override {
    hub.on("/api/v1/notes/generate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"notes_markdown\":\"# n\\n\"}", "application/json");
    });
    prog = std::make_unique<Program>(hub.url(), ProgramOptions{.env = {{"MORVA_TOKEN", "hubtoken"},
                                                                       {"FAKE_FFMPEG_HOLD", "1"}}});
    ASSERT_FALSE(prog->token().empty()) << prog->err();
    const std::string store = prog->store();
    testsupport::writeFile(store + "/sessions.jsonl", record("s-a") + "\n" + record("s-b") + "\n");
    testsupport::writeFile(store + "/chunks/s-a/0001.wav", std::string(44 + 3200, '\0'));
    testsupport::writeFile(store + "/x/keep.txt", "keep");
    testsupport::writeFile(store + "/config.json", core::toJSONIndent(core::jsonMap({{"pmRepoPath", pm.path}})));
    testsupport::writeFile(pm / "README.md", "pm");
    testsupport::writeFile(outside / "keep.txt", "outside");
  }
  std::string store() const { return prog->store(); }
  std::string startSession() {
    auto res = prog->post("/sessions/start", R"({"category":"meeting"})");
    return core::jsonString(testsupport::json(res ? res->body : ""), "session_id");
  }
  void expectRunning(const std::string& id) {
    auto h = testsupport::json(prog->get("/health", false)->body);
    EXPECT_EQ(core::jsonString(h, "state"), "recording");
    EXPECT_EQ(core::jsonString(h, "current_session_id"), id);
  }
};

// Names that must never reach the file system as anything but a plain name
// (JSON text of the string value, and its URL-encoded form for queries).
struct HostileName {
  std::string json;
  std::string query;
};
const HostileName kNames[] = {
    {R"(..\u0000)", "..%00"},
    {R"(.\u0000)", ".%00"},
    {R"(\u0000)", "%00"},
    {R"(..)", ".."},
    {R"(.)", "."},
    {R"(a/..)", "a%2F.."},
    {R"(%2e%2e)", "%252e%252e"},
    {R"(..\\)", "..%5C"},
    {R"(/tmp)", "%2Ftmp"},
    {"\xC0\xAF", "%C0%AF"},          // overlong "/"
    {"\xC0\xAE\xC0\xAE", "%C0%AE%C0%AE"},  // overlong ".."
    {R"(chunks/../..)", "chunks%2F..%2F.."},
};

TEST_F(Hostile, NamesNeverTouchAFileOutsideTheirFolder) {
  const std::string running = startSession();
  ASSERT_FALSE(running.empty());
  const auto storeBefore = snapshot(store());
  const auto pmBefore = snapshot(pm.path);
  const auto outsideBefore = snapshot(outside.path);

  for (const auto& n : kNames) {
    const std::string quoted = "\"" + n.json + "\"";
    struct Call {
      std::string path, body;
    };
    const Call calls[] = {
        {"/sessions/delete", "{\"session_id\":" + quoted + "}"},
        {"/sessions/retranscribe", "{\"session_id\":" + quoted + "}"},
        {"/notes/generate", "{\"session_id\":" + quoted + "}"},
        {"/notes/save", "{\"session_id\":" + quoted + ",\"notes_markdown\":\"x\"}"},
    };
    for (const auto& c : calls) {
      auto res = prog->post(c.path, c.body);
      ASSERT_TRUE(res) << c.path << " " << n.json;
      EXPECT_NE(res->body.find_first_of("{\n"), std::string::npos) << c.path;
    }
    auto exported = prog->get("/sessions/export?id=" + n.query);
    ASSERT_TRUE(exported);
    // The form's session id of an uploaded chunk.
    httplib::Client cl("127.0.0.1", prog->port());
    auto up = cl.Post("/audio/chunk", prog->tokenHeader(), multipartChunk(n.json == R"(\u0000)" ? std::string(1, '\0') : n.json),
                      "multipart/form-data; boundary=----hostile");
    ASSERT_TRUE(up);
  }
  // A hostile title writes its minutes only under the meeting folder, with a
  // file-safe name.
  for (const char* title : {R"(../../../escape)", R"(..\u0000)", R"(/etc/passwd)", R"(a\\..\\b)"}) {
    auto res = prog->post("/notes/save", std::string(R"({"session_id":"s-a","notes_markdown":"x","title":")") + title + "\"}");
    ASSERT_TRUE(res);
    EXPECT_EQ(core::jsonString(testsupport::json(res->body), "error"), "") << title << res->body;
  }
  for (const auto& [rel, content] : snapshot(pm.path)) {
    if (!pmBefore.count(rel)) {
      EXPECT_TRUE(rel.starts_with("meetings/") && rel.find("..") == std::string::npos) << rel;
    }
  }

  // Uploaded chunks wait for the hub in the folder their form names: only
  // the one hostile name that is a plain folder name ("%2e%2e", literally)
  // gets one, inside the chunk folders; the running session's folder changes
  // with its chunks.
  auto now = snapshot(store());
  // The saves keep their notes for the history in one file beside the
  // archive, keyed by the session id; the hostile ids found no session.
  auto kept = core::parseJSON(now["session_notes.json"]);
  ASSERT_TRUE(kept && kept->is_object()) << now["session_notes.json"];
  EXPECT_EQ(kept->size(), 1u);
  EXPECT_TRUE(kept->contains("s-a"));
  now.erase("session_notes.json");
  std::erase_if(now, [&](const auto& entry) {
    return entry.first.starts_with("chunks/%2e%2e/") || entry.first.starts_with("chunks/" + running + "/");
  });
  auto before = storeBefore;
  std::erase_if(before, [&](const auto& entry) { return entry.first.starts_with("chunks/" + running + "/"); });
  EXPECT_EQ(now, before);
  EXPECT_EQ(snapshot(outside.path), outsideBefore);
  expectRunning(running);
}

TEST_F(Hostile, DeleteRefusesAHostileIdBeforeTouchingTheArchive) {
  auto res = prog->post("/sessions/delete", R"({"session_id":"..\u0000"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "invalid session_id: name \"..\\x00\" holds a control character\n");
  EXPECT_EQ(testsupport::readFile(store() + "/sessions.jsonl"), record("s-a") + "\n" + record("s-b") + "\n");
}

// A chunk folder that is a link out of the store: retranscription reads
// nothing through it, an upload writes nothing through it, and a delete
// removes the link alone.
TEST_F(Hostile, ChunkFolderLinksAreNeverFollowed) {
  testsupport::writeFile(outside / "0001.wav", std::string(44 + 3200, '\1'));
  fs::create_directory_symlink(outside.path, store() + "/chunks/s-link");
  testsupport::writeFile(store() + "/sessions.jsonl", record("s-link") + "\n");
  // A chunk file that is itself a link is skipped too.
  fs::create_symlink(outside / "0001.wav", store() + "/chunks/s-a/0002.wav");

  auto re = prog->post("/sessions/retranscribe", R"({"session_id":"s-link"})");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->status, 404);
  EXPECT_TRUE(re->body.starts_with("session dir not found: invalid session id: ")) << re->body;
  auto own = testsupport::json(prog->post("/sessions/retranscribe", R"({"session_id":"s-a"})")->body);
  EXPECT_EQ(own["queued"], 1) << "only the real chunk file of s-a";

  ASSERT_EQ(prog->post("/settings", R"({"save_audio":true})")->status, 200);
  const std::string running = startSession();
  httplib::Client cl("127.0.0.1", prog->port());
  ASSERT_TRUE(cl.Post("/audio/chunk", prog->tokenHeader(), multipartChunk("s-link"), "multipart/form-data; boundary=----hostile"));
  EXPECT_EQ(snapshot(outside.path), (std::map<std::string, std::string>{{"0001.wav", std::string(44 + 3200, '\1')},
                                                                        {"keep.txt", "outside"}}));

  EXPECT_EQ(prog->post("/sessions/delete", R"({"session_id":"s-link"})")->body, "{\"deleted\":true}\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(store() + "/chunks/s-link")));
  EXPECT_EQ(testsupport::readFile(outside / "keep.txt"), "outside");
  EXPECT_TRUE(fs::exists(outside / "0001.wav"));
  expectRunning(running);
}

TEST_F(Hostile, MeetingsFolderLinkOutOfThePmFolderIsRefused) {
  fs::create_directory_symlink(outside.path, pm / "meetings");
  auto res = prog->post("/notes/save", R"({"session_id":"s-a","notes_markdown":"# n\n","title":"t"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(core::jsonString(testsupport::json(res->body), "error"),
            "failed to create folder: meetings/14.03.2025.09-30.meeting: path leaves its folder");
  EXPECT_EQ(snapshot(outside.path), (std::map<std::string, std::string>{{"keep.txt", "outside"}}));
}

// JSON nested far too deep, or far too large, to every route that reads a
// body: an error reply, and the program keeps its running session.
TEST_F(Hostile, DeepAndHugeBodiesAreRefused) {
  const std::string running = startSession();
  ASSERT_FALSE(running.empty());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Well past the limit, and more than sits in socket buffers: the client
  // (which writes the whole body before it reads) must still get the reply.
  const std::string huge = "{\"session_id\":\"" + std::string(12u << 20, 'a') + "\"}";
  for (const char* path : {"/settings", "/sessions/start", "/sessions/delete", "/notes/save", "/notes/generate",
                           "/transcribe/text", "/sessions/retranscribe"}) {
    auto d = prog->post(path, deep);
    ASSERT_TRUE(d) << path;
    EXPECT_EQ(d->status, 400) << path;
    EXPECT_EQ(d->body, "request body: JSON nested deeper than 256 levels\n") << path;
    auto h = prog->post(path, huge);
    ASSERT_TRUE(h) << path;
    EXPECT_EQ(h->status, 413) << path;
    EXPECT_EQ(h->body, "request body too large (limit 1048576 bytes)\n") << path;
  }
  // A chunked body has no length to check first: it is cut off at the limit.
  httplib::Client cl("127.0.0.1", prog->port());
  auto chunked = cl.Post("/settings", prog->tokenHeader(),
                         [&](size_t off, httplib::DataSink& sink) {
                           if (off >= huge.size()) sink.done();
                           else sink.write(huge.data() + off, std::min<size_t>(huge.size() - off, 65536));
                           return true;
                         },
                         "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  expectRunning(running);
}

// A hub reply nested too deep is the failure its route already reports.
TEST_F(Hostile, DeepHubRepliesAreFailuresNotCrashes) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  hub.on("/api/v1/notes/generate", [deep](const httplib::Request&, httplib::Response& res) {
    res.set_content(deep, "application/json");
  });
  hub.on("/api/v1/transcribe", [deep](const httplib::Request&, httplib::Response& res) {
    res.set_content(deep, "application/json");
  });
  auto gen = testsupport::json(prog->post("/notes/generate", R"({"session_id":"s-a"})")->body);
  EXPECT_TRUE(core::jsonString(gen, "error").starts_with("failed to parse LLM response: JSON nested deeper than 256 levels"))
      << gen;
  const std::string running = startSession();
  auto re = testsupport::json(prog->post("/sessions/retranscribe", R"({"session_id":"s-a"})")->body);
  EXPECT_EQ(re["queued"], 1);
  EXPECT_TRUE(prog->waitErr("[elevenlabs]")) << prog->err();
  expectRunning(running);
}

}  // namespace
