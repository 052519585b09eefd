#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/server.h"
#include "core/status.h"
#include "tests/support/local_server.h"

namespace {

// The server with a small route table on a free loopback port.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool.sessionToken = "0123456789abcdef0123456789abcdef";
    tool.user = "tester";
    tool.machine = "forge";
    router.add("/post-only", [this](core::Request& r) {
      if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
      core::writeJSON(r, core::jsonMap({{"body", r.body()}, {"ok", true}}));
    });
    core::registerCoreRoutes(router, tool, "v%s %s@%s token=%s 100%%");
    server = std::make_unique<testsupport::LocalServer>(router);
  }
  httplib::Client client() { return server->client(); }

  core::Tool tool;
  core::Router router;
  std::unique_ptr<testsupport::LocalServer> server;
};

}  // namespace

TEST_F(ServerTest, MethodIsCheckedBeforeTheToken) {
  auto c = client();
  auto get = c.Get("/post-only");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "POST only\n");
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  auto post = c.Post("/post-only", "x", "text/plain");
  EXPECT_EQ(post->status, 401);
  EXPECT_EQ(post->body, "unauthorized\n");
}

TEST_F(ServerTest, TokenRules) {
  const std::string good = tool.sessionToken;
  struct Case {
    std::string header;
    std::string query;
    int status;
  };
  const Case cases[] = {
      {good, "", 200},
      {"", good, 200},                        // the query key when no header
      {" ", good, 200},                       // ... or an empty one
      {" ", "", 401},
      {"wrong", good, 401},                   // a header, when present, wins
      {good.substr(0, 31), "", 401},          // a prefix is not the token
      {good + "0", "", 401},
      {"", "", 401},
  };
  for (const auto& c : cases) {
    auto cl = client();
    httplib::Headers h;
    if (!c.header.empty()) h.emplace("X-Morva-Token", c.header == " " ? "" : c.header);
    std::string path = "/post-only" + (c.query.empty() ? "" : "?token=" + c.query);
    auto res = cl.Post(path.c_str(), h, "body<>", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.header << " / " << c.query;
    if (c.status == 200) {
      EXPECT_EQ(res->body, "{\"body\":\"body\\u003c\\u003e\",\"ok\":true}\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
  }
}

TEST_F(ServerTest, ForeignHostIsRefusedBeforeRouting) {
  const std::pair<std::string, int> cases[] = {
      {"127.0.0.1:3064", 200}, {"localhost", 200},     {"LOCALHOST:1", 200},   {"[::1]:3064", 200},
      {"evil.example", 403},   {"evil.example:3064", 403}, {"127.0.0.1.nip.io", 403}, {"localhost.evil", 403},
  };
  for (const auto& [host, status] : cases) {
    auto c = client();
    auto res = c.Get("/health", httplib::Headers{{"Host", host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << host;
  }
}

TEST_F(ServerTest, EveryUnknownPathGetsTheControlPage) {
  auto c = client();
  for (const char* path : {"/", "/ui", "/no/such/path"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "v4.27.21 tester@forge token=0123456789abcdef0123456789abcdef 100%");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
  }
}

TEST(Status, UserLanguageTable) {
  EXPECT_EQ(core::userLangs("stranger"), (std::vector<int>{75, 15}));
  EXPECT_EQ(core::userLangs("Tomas"), (std::vector<int>{15}));
  EXPECT_EQ(core::userLangs("dedo"), (std::vector<int>{75, 15}));
}

TEST(Status, FillTemplate) {
  EXPECT_EQ(core::fillTemplate("a%sb%%c%sd%s", {"1", "2"}), "a1b%c2d");
  EXPECT_EQ(core::fillTemplate("width:100%%;", {}), "width:100%;");
}

namespace {

// A raw connection to the server, for requests no HTTP client would send.
struct RawClient {
  explicit RawClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd); }
  void send(const std::string& data) const { (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }
  // Everything until the server closes the connection or 5 s pass.
  std::string readAll() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  std::string statusLine() const {
    std::string out;
    char c;
    while (!out.ends_with("\r\n") && ::recv(fd, &c, 1, 0) == 1) out += c;
    return out.substr(0, out.find("\r\n"));
  }
  int fd = -1;
  bool connected = false;
};

}  // namespace

// The token and Host checks compare the bytes as sent: nothing after a NUL,
// no percent-decoding, exactly one loopback Host with an all-digit port.
TEST_F(ServerTest, TokenAndHostChecksSeeTheRawBytes) {
  const std::string tok = tool.sessionToken;
  struct Case {
    std::string headers;
    std::string status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1\r\nX-Morva-Token: " + tok + "\r\n", "HTTP/1.1 200 OK"},
      {"Host: 127.0.0.1\r\nX-Morva-Token: " + tok + "%00junk\r\n", "HTTP/1.1 401 Unauthorized"},
      {"Host: 127.0.0.1\r\nX-Morva-Token: " + tok + std::string(1, '\0') + "junk\r\n", "HTTP/1.1 400 Bad Request"},
      {"Host: 127.0.0.1%00.evil.com\r\nX-Morva-Token: " + tok + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: 127.0.0.1:evil.com\r\nX-Morva-Token: " + tok + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: localhost:-1\r\nX-Morva-Token: " + tok + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: localhost:123456\r\nX-Morva-Token: " + tok + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: \r\nX-Morva-Token: " + tok + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"X-Morva-Token: " + tok + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\nX-Morva-Token: " + tok + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: [::1]:3064\r\nX-Morva-Token: " + tok + "\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    RawClient raw(server->port);
    ASSERT_TRUE(raw.connected);
    raw.send("POST /post-only HTTP/1.1\r\n" + c.headers + "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(raw.statusLine(), c.status) << c.headers;
  }
}

// curl's "-X POST" with no body sends neither Content-Length nor
// Transfer-Encoding: the body is empty and the answer comes at once.
TEST_F(ServerTest, PostWithoutABodyIsAnsweredAtOnce) {
  RawClient raw(server->port);
  raw.send("POST /post-only HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Morva-Token: " + tool.sessionToken + "\r\n\r\n");
  std::string reply;
  char buf[4096];
  while (reply.find("\"ok\":true}\n") == std::string::npos) {
    ssize_t n = ::recv(raw.fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "no answer: " << reply;
    reply.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_NE(reply.find("{\"body\":\"\",\"ok\":true}\n"), std::string::npos);
}

// A body larger than the route's limit is refused from its declared length,
// before any of it is read; a method that carries no body may not send one.
TEST_F(ServerTest, OversizedBodiesAreRefusedUnread) {
  RawClient post(server->port);
  post.send("POST /post-only HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Morva-Token: " + tool.sessionToken +
            "\r\nContent-Length: 536870912\r\n\r\n{\"a\":");
  std::string reply = post.readAll();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Payload Too Large")) << reply;
  EXPECT_NE(reply.find("request body too large (limit 1048576 bytes)\n"), std::string::npos);

  RawClient get(server->port);
  get.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 536870912\r\n\r\nxxxx");
  reply = get.readAll();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Payload Too Large")) << reply;
  EXPECT_NE(reply.find("request body not allowed for GET\n"), std::string::npos);
}

// Connections that never finish their request hold a thread each only up to
// the cap, and each only until the read time-out: "/health" answers again.
TEST(ServerLimits, HalfSentRequestsBeyondTheCapLeaveHealthAnswering) {
  core::Tool tool;
  core::Router router;
  core::registerCoreRoutes(router, tool, "page");
  testsupport::LocalServer server(router, {.maxConnections = 8, .readTimeoutSec = 1});
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port));
    held.back()->send("GET /health HTTP/1.1\r\nHo");
  }
  // Answered once the held requests have timed out, however many were held.
  bool answered = false;
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    auto c = server.client();
    c.set_connection_timeout(1);
    auto res = c.Get("/health");
    answered = res && res->status == 200;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered);
}

namespace {

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits up to `seconds` for the condition.
template <typename F>
bool eventually(F condition, int seconds = 20) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace

// Clients that connect and send nothing, or trickle their headers a line at a
// time (each line well within the read time-out), cannot keep the server's
// slots: a new request takes the place of one of them, and each is dropped
// once its headers are overdue.
TEST(ServerLimits, SlowHeadersAndSilentConnectionsCannotHoldTheServer) {
  core::Tool tool;
  core::Router router;
  core::registerCoreRoutes(router, tool, "page");
  testsupport::LocalServer server(router, {.maxConnections = 16, .readTimeoutSec = 5, .headerTimeoutSec = 2});
  const size_t idleThreads = threadCount();

  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port));
    if (i % 2 == 0) slow.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  std::atomic<bool> trickling = true;
  std::thread trickle([&] {
    while (trickling) {
      for (size_t i = 0; i < slow.size(); i += 2) slow[i]->send("X-Slow: 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });

  for (int probe = 0; probe < 10; ++probe) {
    auto c = server.client();
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    auto res = c.Get("/health");
    EXPECT_TRUE(res && res->status == 200) << "probe " << probe << ": " << (res ? "" : httplib::to_string(res.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }

  // However slowly they go on, every slow client is cut off.
  for (auto& s : slow) {
    EXPECT_EQ(s->readAll().find("200 OK"), std::string::npos);  // nothing but the end of the connection
  }
  trickling = false;
  trickle.join();
  slow.clear();
  EXPECT_TRUE(eventually([&] { return threadCount() <= idleThreads; }))
      << threadCount() << " threads, " << idleThreads << " when idle";
}
