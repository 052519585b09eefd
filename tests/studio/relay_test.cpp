// The studio's relays to the hub's models and the git server's file contents,
// against a fake hub that records what reached it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/studio/team.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"
#include "tests/support/streaming_post.h"

using namespace testsupport;
using namespace studiotest;
namespace fs = std::filesystem;

namespace {

const std::string kHubToken = "mrv_3c9e1f0a7b5d2468ace0";
const std::string kChat = "/api/v1/inference/chat/completions";
const std::string kImages = "/api/v1/inference/images/generations";

Program withToken(FakeHub& hub) { return Program(hub.url(), {.env = {{"MORVA_TOKEN", kHubToken}}}); }

// True when nothing but the start-up requests reached the hub: the heartbeat,
// and the workstation bootstrap's clone of the bot repository and IDE check.
bool onlyHeartbeats(const FakeHub& hub) {
  for (const auto& r : hub.requests())
    if (!testsupport::isStartUpRequest(r)) return false;
  return true;
}

void expectReply(const httplib::Result& res, int status, const std::string& want) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status) << res->body;
  EXPECT_EQ(res->body, want);
}

// A one-shot signal between the fake hub's thread and the test.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return open; });
  }
};

// Answers with a stream that sends `pieces` one after another, each once the
// previous call returned; `between` runs before every piece after the first.
void streamReply(FakeHub& hub, const std::string& path, int status, std::vector<std::string> pieces,
                 std::function<void()> between = nullptr) {
  hub.on(path, [status, pieces, between](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("text/event-stream", [pieces, between, next](size_t, httplib::DataSink& sink) {
      if (*next == pieces.size()) {
        sink.done();
        return true;
      }
      if (*next > 0 && between) between();
      const std::string& piece = pieces[(*next)++];
      return sink.write(piece.data(), piece.size());
    });
  });
}

httplib::Result postStreaming(Program& p, const std::string& path, const std::string& body, std::string& received,
                              std::function<void(const std::string&)> onReceive = nullptr) {
  httplib::Client c("127.0.0.1", p.port());
  return testsupport::postReceiving(c, path, p.tokenHeader(), body, "application/json", [&](const char* data, size_t n) {
    received.append(data, n);
    if (onReceive) onReceive(received);
    return true;
  });
}

}  // namespace

TEST(StudioChat, UnstreamedReplyKeepsHubStatusTypeAndBody) {
  FakeHub hub;
  hub.reply(kChat, 200, R"({"choices":[{"message":{"content":"hi"}}]})", "application/x-test");
  Program p = withToken(hub);
  const std::string request = R"({"model":"m","messages":[{"role":"user","content":"<hi>"}],"stream":false})";
  auto res = p.post("/api/ide/agent/chat", request);
  expectReply(res, 200, R"({"choices":[{"message":{"content":"hi"}}]})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-test");
  auto sent = hub.waitFor(kChat);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, request);
  EXPECT_EQ(sent[0].header("Authorization"), "token " + kHubToken);
  EXPECT_EQ(sent[0].header("X-Morva-Source"), "morva-ide");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // A body that is not JSON still goes to the hub, unstreamed; an error status passes through.
  hub.reply(kChat, 429, R"({"error":"slow down"})");
  expectReply(p.post("/api/ide/agent/chat", "{\"stream\":true"), 429, R"({"error":"slow down"})");
  EXPECT_EQ(hub.waitFor(kChat, 2).back().body, "{\"stream\":true");

  expectReply(p.get("/api/ide/agent/chat"), 405, "POST only\n");
  expectReply(p.post("/api/ide/agent/chat", "{}", false), 401, "unauthorized\n");
}

TEST(StudioChat, StreamedLinesReachTheClientBeforeTheHubHasFinished) {
  FakeHub hub;
  Gate firstLineSeen;
  std::atomic<bool> seenInTime{false};
  streamReply(hub, kChat, 200,
              {"data: {\"delta\":\"a\"}\r\n\r\n", "data: {\"delta\":\"b\"}\n\n", "data: [DONE]\n"},
              [&] {
                // The hub holds the rest back until the client has shown the first line.
                if (firstLineSeen.wait(std::chrono::seconds(20))) seenInTime = true;
              });
  Program p = withToken(hub);
  std::string received;
  auto res = postStreaming(p, "/api/ide/agent/chat", R"({"stream":true,"model":"m"})", received,
                           [&](const std::string& got) {
                             if (got.find("data: {\"delta\":\"a\"}\n\n") != std::string::npos) firstLineSeen.release();
                           });
  ASSERT_TRUE(res);
  EXPECT_TRUE(seenInTime) << "the first line waited for the end of the hub's reply";
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(res->get_header_value("X-Accel-Buffering"), "no");
  // Carriage returns dropped, blank lines kept, the last line ends with a line feed.
  EXPECT_EQ(received, "data: {\"delta\":\"a\"}\n\ndata: {\"delta\":\"b\"}\n\ndata: [DONE]\n");
}

TEST(StudioChat, StreamedErrorStatusAndOverlongLine) {
  FakeHub hub;
  streamReply(hub, kChat, 429, {"data: {\"error\":\"rate limited\"}\n", "\n"});
  Program p = withToken(hub);
  std::string received;
  auto res = postStreaming(p, "/api/ide/agent/chat", R"({"stream":true})", received);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(received, "data: {\"error\":\"rate limited\"}\n\n");

  // A line that fits with its line feed into 64 KiB passes; a longer one ends the relay.
  const std::string fits(65535, 'x'), tooLong(65536, 'y');
  streamReply(hub, kChat, 200, {"data: a\n", fits + "\n", tooLong + "\n", "data: after\n"});
  received.clear();
  res = postStreaming(p, "/api/ide/agent/chat", R"({"stream":true})", received);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(received, "data: a\n" + fits + "\n");
}

TEST(StudioRelays, MissingTokenStopsChatAndImagesBeforeSending) {
  FakeHub hub;
  Program p(hub.url());
  expectReply(p.post("/api/ide/agent/chat", R"({"stream":true})"), 200,
              "{\"error\":{\"message\":\"No Gitea token \xE2\x80\x94 set GITEA_TOKEN or add token to "
              "%LOCALAPPDATA%/morva-team-tool/config.json\"}}\n");
  expectReply(p.post("/api/ide/inference/images/generations", R"({"prompt":"a cat"})"), 200,
              R"({"error":{"message":"No Gitea token configured"}})" "\n");
  EXPECT_TRUE(onlyHeartbeats(hub));

  // Naming goes out anyway, with an empty token.
  hub.reply("/api/v1/agent/name", 201, R"({"name":"Fix the door"})", "text/plain");
  auto res = p.post("/api/ide/agent/name", R"({"message":"the door sticks"})");
  expectReply(res, 201, R"({"name":"Fix the door"})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto sent = hub.waitFor("/api/v1/agent/name");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"message":"the door sticks"})");
  // "token " and the empty token; the receiving side drops the trailing blank.
  EXPECT_EQ(core::trim(sent[0].header("Authorization")), "token");
  EXPECT_TRUE(sent[0].headers.count("Authorization"));
  EXPECT_FALSE(sent[0].headers.count("X-Morva-Source"));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST(StudioRelays, ImagesPassThroughAndTransportFailures) {
  FakeHub hub;
  hub.reply(kImages, 503, R"({"data":null})", "application/problem+json");
  Program p = withToken(hub);
  auto res = p.post("/api/ide/inference/images/generations", R"({"prompt":"a cat","n":1})");
  expectReply(res, 503, R"({"data":null})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/problem+json");
  auto sent = hub.waitFor(kImages);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"prompt":"a cat","n":1})");
  EXPECT_EQ(sent[0].header("X-Morva-Source"), "morva-ide");
  EXPECT_EQ(sent[0].header("Authorization"), "token " + kHubToken);
  expectReply(p.get("/api/ide/inference/images/generations"), 405, "POST only\n");
  expectReply(p.get("/api/ide/agent/name"), 405, "POST only\n");

  // A hub that cannot be reached: each relay answers its own error form.
  Program dead("http://127.0.0.1:1", {.env = {{"MORVA_TOKEN", kHubToken}}});
  for (const char* path : {"/api/ide/agent/chat", "/api/ide/inference/images/generations"}) {
    auto v = json(body(dead.post(path, R"({"stream":true})")));
    EXPECT_TRUE(core::startsWith(core::jsonString(v["error"], "message"), "Post \"http://127.0.0.1:1/api/v1/")) << v;
  }
  auto v = json(body(dead.post("/api/ide/agent/name", "{}")));
  EXPECT_TRUE(core::startsWith(core::jsonString(v, "error"), "Post \"http://127.0.0.1:1/api/v1/agent/name\": ")) << v;
}

TEST(StudioRemoteFile, LocalFirstThenGitServerWithBase64) {
  FakeHub hub;
  Program p = withToken(hub);
  Team t(p.home());
  expectReply(p.get("/api/ide/file/remote?repo=duskmere&path=docs/notes.md"), 200,
              R"({"content":"content of docs/notes.md\n","language":"markdown","path":"docs/notes.md","repo":"duskmere","source":"local"})"
              "\n");
  EXPECT_TRUE(onlyHeartbeats(hub));
  expectReply(p.get("/api/ide/file/remote?repo=duskmere"), 200, R"({"error":"repo and path required"})" "\n");
  expectReply(p.get("/api/ide/file/remote?path=a.md"), 200, R"({"error":"repo and path required"})" "\n");

  const std::string contents = "/api/v1/repos/morva-ltd/duskmere/contents/docs/remote.go";
  hub.reply(contents, 200, R"({"content":"cGFja2FnZSBtYWluCg==","encoding":"base64"})");
  expectReply(p.get("/api/ide/file/remote?repo=duskmere&path=docs/remote.go"), 200,
              R"({"content":"package main\n","language":"go","path":"docs/remote.go","repo":"duskmere","source":"gitea"})"
              "\n");
  auto sent = hub.waitFor(contents);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].query, "ref=main");
  EXPECT_EQ(sent[0].header("Authorization"), "token " + kHubToken);

  // Not found at the git server: empty content; other encodings pass as they are.
  hub.reply(contents, 404, R"({"message":"not found"})");
  EXPECT_EQ(json(body(p.get("/api/ide/file/remote?repo=duskmere&path=docs/remote.go")))["content"], "");
  hub.reply(contents, 200, R"({"content":"plain text","encoding":""})");
  EXPECT_EQ(json(body(p.get("/api/ide/file/remote?repo=duskmere&path=docs/remote.go")))["content"], "plain text");

  // A large file is cut to 1 MiB once decoded.
  hub.on(contents, [](const httplib::Request&, httplib::Response& res) {
    std::string b64;
    for (size_t i = 0; i < ((1u << 20) + 300) / 3; ++i) b64 += "YWJj";  // "abc"
    res.set_content(R"({"content":")" + b64 + R"(","encoding":"base64"})", "application/json");
  });
  auto big = json(body(p.get("/api/ide/file/remote?repo=duskmere&path=docs/remote.go")));
  EXPECT_EQ(core::jsonString(big, "content").size(), 1u << 20);
}

TEST(StudioRemoteFile, NoTokenNoAuthorization) {
  FakeHub hub;
  Program p(hub.url());
  fs::create_directories(p.home() + "/morva-ltd");
  const std::string contents = "/api/v1/repos/morva-ltd/pm/contents/meetings/a.md";
  hub.reply(contents, 200, R"({"content":"IyBNaW51dGVz","encoding":"base64"})");
  expectReply(p.get("/api/ide/file/remote?repo=pm&path=meetings/a.md"), 200,
              R"({"content":"# Minutes","language":"markdown","path":"meetings/a.md","repo":"pm","source":"gitea"})" "\n");
  auto sent = hub.waitFor(contents);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].headers.count("Authorization"));
}

TEST(StudioChat, AClientThatLeavesCutsTheHubOff) {
  FakeHub hub;
  Gate clientLeft;
  std::atomic<bool> hubCutOff{false};
  hub.on(kChat, [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      const std::string line = "data: {\"delta\":\"x\"}\n\n";
      if (!sink.write(line.data(), line.size())) return false;
      clientLeft.wait(std::chrono::seconds(20));
      // Keep streaming as a model would; the relay must stop reading.
      for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!sink.write(line.data(), line.size())) {
          hubCutOff = true;
          return false;
        }
      }
      sink.done();
      return true;
    });
  });
  Program p = withToken(hub);
  httplib::Client c("127.0.0.1", p.port());
  testsupport::postReceiving(c, "/api/ide/agent/chat", p.tokenHeader(), R"({"stream":true})", "application/json",
                             [](const char*, size_t) { return false; });  // leaves after the first piece
  clientLeft.release();
  for (int i = 0; i < 200 && !hubCutOff; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(hubCutOff) << "the hub was still being read after the client had gone";
}

namespace {

size_t threadsOf(int pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++n;
  return n;
}

}  // namespace

// Hub and git server calls made for a request are abandoned when their
// client leaves, however long the far end stays silent: the program's threads
// go back to their idle count, and "/health" answers all the while.
TEST(StudioChat, HubCallsEndWhenTheirClientsLeave) {
  FakeHub hub;
  hub.hang("/api/v1/agent/name");
  hub.hang("/api/v1/repos/morva-ltd/docs/contents/notes.txt");
  hub.hang(kChat);
  Program p = withToken(hub);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up work settles
  const size_t idle = threadsOf(p.pid());

  struct Call {
    const char* method;
    std::string path;
    std::string body;
  };
  const Call calls[] = {{"POST", "/api/ide/agent/name", R"({"prompt":"x"})"},
                        {"GET", "/api/ide/file/remote?repo=docs&path=notes.txt", ""},
                        {"POST", "/api/ide/agent/chat", R"({"stream":true})"}};
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i)
    for (const Call& call : calls)
      clients.emplace_back([&p, call] {
        httplib::Client c("127.0.0.1", p.port());
        c.set_read_timeout(2, 0);  // then the client gives up and closes the connection
        if (std::string(call.method) == "POST")
          c.Post(call.path, p.tokenHeader(), call.body, "application/json");
        else
          c.Get(call.path, p.tokenHeader());
      });
  for (int probe = 0; probe < 4; ++probe) {
    auto health = p.get("/health", false);
    EXPECT_TRUE(health && health->status == 200) << "probe " << probe;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (auto& t : clients) t.join();

  size_t now = threadsOf(p.pid());
  for (int i = 0; i < 200 && now > idle + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = threadsOf(p.pid());
  }
  EXPECT_LE(now, idle + 2) << "threads: " << idle << " idle, " << now << " after the clients left";
}
