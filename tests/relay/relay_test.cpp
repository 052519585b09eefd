// The hub relays of the built program: methods and tokens, the requests that
// reach the hub, pass-through of its status and body, time-outs, the chat
// event stream and the unread count in "/health".
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/json.h"
#include "relay/routes.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kHubToken = "hubtoken123";

ProgramOptions withHubToken(std::map<std::string, std::string> env = {}) {
  env["MORVA_TOKEN"] = kHubToken;
  return {.env = env};
}

httplib::Result call(Program& p, const std::string& method, const std::string& path, const std::string& body = "",
                     bool withToken = true) {
  httplib::Client cli("127.0.0.1", p.port());
  cli.set_read_timeout(20, 0);
  httplib::Headers h;
  if (withToken) h = p.tokenHeader();
  if (method == "GET") return cli.Get(path, h);
  if (method == "POST") return cli.Post(path, h, body, "application/json");
  if (method == "PUT") return cli.Put(path, h, body, "application/json");
  if (method == "DELETE") return cli.Delete(path, h, body, "application/json");
  ADD_FAILURE() << method;
  return cli.Get(path, h);
}

// Polls `what` until it holds or 10 s have passed.
bool eventually(const std::function<bool()>& what) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!what()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string machineOf(Program& p) { return core::jsonString(json(p.get("/health")->body), "machine"); }

}  // namespace

TEST(Relay, UnreadTotal) {
  struct Case {
    std::string body;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{R"({"total":7})", 7},
                                         {R"({"total":-2,"x":1})", -2},
                                         {R"({})", 0},
                                         {R"({"total":2.5})", 0},
                                         {R"({"total":"3"})", 0},
                                         {R"([1])", 0},
                                         {"not json", 0},
                                         {R"({"total":18446744073709551615})", 0}})
    EXPECT_EQ(relay::unreadTotal(c.body), c.want) << c.body;
}

TEST(RelayRoutes, MethodAndTokenRefusalsReachNoHub) {
  FakeHub hub;
  Program p(hub.url(), withHubToken());
  struct Case {
    std::string method, path;
    bool token;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/chat/spaces", true, 405, "GET only\n"},
           {"POST", "/chat/messages", true, 405, "GET only\n"},
           {"GET", "/chat/send", true, 405, "POST only\n"},
           {"POST", "/chat/send", false, 401, "unauthorized\n"},
           {"POST", "/chat/sse", true, 405, "GET only\n"},
           {"GET", "/chat/read", true, 405, "POST only\n"},
           {"POST", "/chat/read", false, 401, "unauthorized\n"},
           {"GET", "/chat/channels", true, 405, "POST or DELETE only\n"},
           {"POST", "/chat/channels", false, 401, "unauthorized\n"},
           {"DELETE", "/chat/channels?id=1", false, 401, "unauthorized\n"},
           {"PUT", "/chat/presence", true, 405, "GET or POST only\n"},
           {"POST", "/chat/presence", false, 401, "unauthorized\n"},
           {"POST", "/meeting/active", true, 405, "GET only\n"},
           {"DELETE", "/meeting/live?session_id=s", true, 405, "GET only\n"},
           {"PUT", "/call/rooms", true, 405, "method not allowed\n"},
           {"POST", "/call/rooms?room=r&peerId=p", false, 401, "unauthorized\n"},
           {"DELETE", "/call/rooms?room=r&peerId=p", false, 401, "unauthorized\n"},
           {"POST", "/chat/send", true, 400, "invalid JSON\n"},  // no body
       }) {
    auto res = call(p, c.method, c.path, "", c.token);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
  }
  for (const char* body : {"[1,2]", "null", "\"text\"", "{"}) {
    for (const char* path : {"/chat/send", "/chat/presence"}) {
      auto res = call(p, "POST", path, body);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400) << path << " " << body;
      EXPECT_EQ(res->body, "invalid JSON\n");
    }
  }
  auto res = call(p, "GET", "/meeting/live?session_id=");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"error\":\"session_id required\"}\n");
  for (const auto& req : hub.requests())
    EXPECT_TRUE(testsupport::isStartUpRequest(req)) << req.path << ": only the start-up requests reach the hub";
}

TEST(RelayRoutes, HubRequestsAndPassThrough) {
  FakeHub hub;
  Program p(hub.url(), withHubToken());
  const std::string machine = machineOf(p);
  const std::string hubBody = "{\"error\":\"hub says <no>\"}";
  for (const char* path : {"/api/v1/chat", "/api/v1/chat/read", "/api/v1/chat/channels", "/api/v1/chat/unread",
                           "/api/v1/chat/presence", "/api/v1/meeting/active", "/api/v1/meeting/live",
                           "/api/call/rooms"})
    hub.reply(path, 418, hubBody, "text/plain");

  auto withIdentity = [&](std::string body) {
    auto v = core::parseJSON(body).value();
    v["user"] = "tester";
    v["machine"] = machine;
    return core::toJSON(core::sortedKeys(v));
  };

  struct Case {
    std::string method, local, body;
    std::string hubMethod, hubPath, hubQuery, hubBody;
    int status;  // of the local answer
  };
  const std::string sendBody = R"({"space":"s1","text":"hi <3","user":"mallory","machine":"evil"})";
  for (const Case& c : std::vector<Case>{
           {"GET", "/chat/spaces", "", "GET", "/api/v1/chat", "", "", 418},
           {"GET", "/chat/messages?space=a%20b&limit=5", "", "GET", "/api/v1/chat", "space=a+b&limit=5", "", 418},
           {"GET", "/chat/messages?space=x", "", "GET", "/api/v1/chat", "space=x", "", 418},
           {"POST", "/chat/send", sendBody, "POST", "/api/v1/chat", "", withIdentity(sendBody), 418},
           {"POST", "/chat/read", "{\"space\": \"s1\" }", "POST", "/api/v1/chat/read", "", "{\"space\": \"s1\" }", 418},
           {"POST", "/chat/channels", "{\"id\":\"c\",\"name\":\"n\"}", "POST", "/api/v1/chat/channels", "",
            "{\"id\":\"c\",\"name\":\"n\"}", 200},
           {"DELETE", "/chat/channels?id=a/b", "", "DELETE", "/api/v1/chat/channels", "id=a%2Fb", "", 200},
           {"GET", "/chat/unread", "", "GET", "/api/v1/chat/unread", "user=tester", "", 200},
           {"POST", "/chat/unread", "", "GET", "/api/v1/chat/unread", "user=tester", "", 200},
           {"GET", "/chat/presence?space=x", "", "GET", "/api/v1/chat/presence", "space=x", "", 418},
           {"POST", "/chat/presence", R"({"space":"x"})", "POST", "/api/v1/chat/presence", "",
            withIdentity(R"({"space":"x"})"), 418},
           {"GET", "/meeting/active", "", "GET", "/api/v1/meeting/active", "", "", 418},
           {"GET", "/meeting/live?session_id=s-1%262", "", "GET", "/api/v1/meeting/live", "session_id=s-1%262", "",
            418},
           {"GET", "/call/rooms", "", "GET", "/api/call/rooms", "", "", 418},
           {"GET", "/call/rooms?room=a%20b", "", "GET", "/api/call/rooms", "room=a+b", "", 418},
           {"POST", "/call/rooms?room=r", "", "POST", "/api/call/rooms", "room=r&peerId=", "", 418},
           {"DELETE", "/call/rooms?room=r&peerId=p%201", "", "DELETE", "/api/call/rooms", "room=r&peerId=p+1", "",
            418},
       }) {
    const std::string what = c.method + " " + c.local;
    const size_t before = hub.requests(c.hubPath).size();
    // Reading and the unread count need no session token; changes carry it.
    const bool token = c.method != "GET" && c.local != "/chat/unread";
    auto res = call(p, c.method, c.local, c.body, token);
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->status, c.status) << what;
    EXPECT_EQ(res->body, hubBody) << what;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << what;
    auto reqs = hub.requests(c.hubPath);
    ASSERT_EQ(reqs.size(), before + 1) << what;
    const auto& got = reqs.back();
    EXPECT_EQ(got.method, c.hubMethod) << what;
    EXPECT_EQ(got.query, c.hubQuery) << what;
    EXPECT_EQ(got.body, c.hubBody) << what;
    EXPECT_EQ(got.header("Authorization"), "token " + kHubToken) << what;
    EXPECT_EQ(got.header("Content-Type"), c.hubBody.empty() ? "" : "application/json") << what;
  }
}

TEST(RelayRoutes, EmptyHubTokenIsStillSent) {
  FakeHub hub;
  Program p(hub.url());
  hub.reply("/api/v1/chat/unread", 401, "{\"error\":\"bad token\"}");
  auto res = p.get("/chat/unread", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"error\":\"bad token\"}");
  // "token " with nothing after it (the receiving server trims the space).
  EXPECT_EQ(hub.requests("/api/v1/chat/unread").at(0).header("Authorization"), "token");
}

TEST(RelayRoutes, UnreachableHub) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(freePort());
  Program p(dead, withHubToken());
  auto res = p.get("/chat/spaces", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string err = core::jsonString(json(res->body), "error");
  EXPECT_TRUE(err.starts_with("upstream: Get \"" + dead + "/api/v1/chat\": ")) << res->body;

  res = call(p, "DELETE", "/call/rooms?room=r");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(core::jsonString(json(res->body), "error").starts_with("upstream: Delete ")) << res->body;

  res = p.get("/chat/unread", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"total\":0}\n");

  res = p.get("/chat/sse?space=x", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_TRUE(res->body.starts_with("upstream: Get \"" + dead + "/api/v1/chat/sse?space=x\": ")) << res->body;
}

TEST(RelayRoutes, HubThatNeverAnswersTimesOut) {
  FakeHub hub;
  Program p(hub.url(), withHubToken({{"MORVA_HUB_TIMEOUT_MS", "400"}}));
  for (const char* path : {"/api/v1/chat", "/api/v1/chat/unread", "/api/v1/meeting/active"}) hub.hang(path);

  auto res = p.get("/chat/spaces", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string err = core::jsonString(json(res->body), "error");
  EXPECT_TRUE(err.starts_with("upstream: ")) << res->body;
  EXPECT_NE(err.find("deadline exceeded"), std::string::npos) << res->body;

  res = p.get("/meeting/active", false);
  ASSERT_TRUE(res);
  EXPECT_NE(core::jsonString(json(res->body), "error").find("deadline exceeded"), std::string::npos) << res->body;

  res = p.get("/chat/unread", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"total\":0}\n");
}

TEST(RelayRoutes, LargeReplyPassesThroughWhole) {
  FakeHub hub;
  Program p(hub.url(), withHubToken());
  std::string big(3 << 20, 'm');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  hub.reply("/api/v1/meeting/active", 200, big);
  auto res = p.get("/meeting/active", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body == big) << res->body.size();
}

namespace {

// A hub event stream that the test drives: each string pushed is written as
// one piece; an empty optional ends the stream.
struct HubStream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<std::string>> pieces;
  std::atomic<bool> hubSawClose{false};

  void push(std::optional<std::string> piece) {
    std::lock_guard lock(mu);
    pieces.push_back(std::move(piece));
    cv.notify_all();
  }
  void install(FakeHub& hub) {
    hub.on("/api/v1/chat/sse", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 100ms, [&] { return !pieces.empty(); })) {
          // Idle: keep the stream open while the reader is there.
          if (!sink.is_writable()) {
            hubSawClose = true;
            return false;
          }
          return true;
        }
        auto piece = std::move(pieces.front());
        pieces.pop_front();
        lock.unlock();
        if (!piece) {
          sink.done();
          return true;
        }
        if (!sink.write(piece->data(), piece->size())) {
          hubSawClose = true;
          return false;
        }
        return true;
      },
      // The stream is over, here by the relay closing its connection (the
      // library may notice that before asking the provider again).
      [this](bool) { hubSawClose = true; });
    });
  }
};

// A local client of "/chat/sse" that collects what arrives.
struct SSEClient {
  explicit SSEClient(int port, const std::string& path = "/chat/sse?space=general") : cli("127.0.0.1", port) {
    cli.set_read_timeout(30, 0);
    thread = std::thread([this, path] {
      auto res = cli.Get(
          path,
          [this](const httplib::Response& r) {
            std::lock_guard lock(mu);
            status = r.status;
            type = r.get_header_value("Content-Type");
            cache = r.get_header_value("Cache-Control");
            return true;
          },
          [this](const char* d, size_t n) {
            std::lock_guard lock(mu);
            received.append(d, n);
            ++pieces;
            cv.notify_all();
            return !stop;
          });
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    });
  }
  ~SSEClient() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cli.stop();
    thread.join();
  }
  bool waitFor(const std::function<bool()>& what, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, what);
  }
  std::string got() {
    std::lock_guard lock(mu);
    return received;
  }

  httplib::Client cli;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::string received, type, cache;
  int status = 0;
  int pieces = 0;
  bool ended = false;
  bool stop = false;
};

}  // namespace

TEST(ChatEventStream, DeliversEventByEventAndEndsWithTheHub) {
  FakeHub hub;
  HubStream stream;
  stream.install(hub);
  Program p(hub.url(), withHubToken());
  SSEClient client(p.port());

  const std::string first = "event: message\ndata: {\"text\":\"one\"}\n\n";
  stream.push("event: message\r\ndata: {\"text\":");
  stream.push("\"one\"}\r\n\r\n");
  ASSERT_TRUE(client.waitFor([&] { return client.received == first; })) << client.got();
  EXPECT_EQ(client.status, 200);
  EXPECT_EQ(client.type, "text/event-stream");
  EXPECT_EQ(client.cache, "no-cache");
  auto req = hub.waitFor("/api/v1/chat/sse").at(0);
  EXPECT_EQ(req.query, "space=general");
  EXPECT_EQ(req.header("Authorization"), "token " + kHubToken);

  // Lines without the closing blank line wait for the rest of their event.
  stream.push("data: two\n");
  EXPECT_FALSE(client.waitFor([&] { return client.received != first; }, 500ms)) << client.got();
  stream.push("data: more\n\n");
  ASSERT_TRUE(client.waitFor([&] { return client.received == first + "data: two\ndata: more\n\n"; }))
      << client.got();

  // The hub ends its stream: whatever is left goes out and the relay ends.
  stream.push("data: tail");
  stream.push(std::nullopt);
  ASSERT_TRUE(client.waitFor([&] { return client.ended; })) << client.got();
  EXPECT_EQ(client.got(), first + "data: two\ndata: more\n\ndata: tail\n");
}

TEST(ChatEventStream, OverlongLineEndsTheRelay) {
  FakeHub hub;
  HubStream stream;
  stream.install(hub);
  Program p(hub.url(), withHubToken());
  SSEClient client(p.port());
  stream.push("data: ok\n\n");
  ASSERT_TRUE(client.waitFor([&] { return client.received == "data: ok\n\n"; })) << client.got();
  stream.push("data: " + std::string(70000, 'x') + "\n\n");
  // The hub keeps its stream open; the relay ends on its own.
  ASSERT_TRUE(client.waitFor([&] { return client.ended; }));
  EXPECT_EQ(client.got(), "data: ok\n\n");
  EXPECT_TRUE(eventually([&] { return stream.hubSawClose.load(); })) << "the hub connection is closed";
}

TEST(ChatEventStream, ClientThatLeavesClosesTheHubStream) {
  FakeHub hub;
  HubStream stream;
  stream.install(hub);
  Program p(hub.url(), withHubToken());
  {
    SSEClient client(p.port());
    stream.push("data: hello\n\n");
    ASSERT_TRUE(client.waitFor([&] { return client.received == "data: hello\n\n"; })) << client.got();
  }
  // The hub stays idle after the client has gone: the relay still notices.
  EXPECT_TRUE(eventually([&] { return stream.hubSawClose.load(); }));
  auto health = p.get("/health", false);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(UnreadPoller, CountReachesHealth) {
  FakeHub hub;
  hub.reply("/api/v1/chat/unread", 200, "{\"total\":7}");
  Program p(hub.url(), withHubToken({{"MORVA_UNREAD_PERIOD_MS", "100"}, {"MORVA_USER", "Ada Lovelace"}}));
  auto unread = [&] { return core::toJSON(json(p.get("/health", false)->body)["chat_unread"]); };
  EXPECT_TRUE(eventually([&] { return unread() == "7"; })) << unread();
  auto req = hub.requests("/api/v1/chat/unread").at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.query, "user=ada");
  EXPECT_EQ(req.header("Authorization"), "token " + kHubToken);

  // A reply without a count sets it back to 0.
  hub.reply("/api/v1/chat/unread", 500, "oops");
  EXPECT_TRUE(eventually([&] { return unread() == "0"; })) << unread();
}

TEST(UnreadPoller, NoHubTokenNoRequest) {
  FakeHub hub;
  hub.reply("/api/v1/chat/unread", 200, "{\"total\":7}");
  Program p(hub.url(), {.env = {{"MORVA_UNREAD_PERIOD_MS", "50"}}});
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(hub.requests("/api/v1/chat/unread").empty());
  EXPECT_EQ(core::jsonNumber(json(p.get("/health", false)->body), "chat_unread"), 0);
}
