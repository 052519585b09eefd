#include <gtest/gtest.h>

#include <thread>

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
      {"wrong", good, 401},                   // a header, when present, wins
      {good.substr(0, 31), "", 401},          // a prefix is not the token
      {good + "0", "", 401},
      {"", "", 401},
  };
  for (const auto& c : cases) {
    auto cl = client();
    httplib::Headers h;
    if (!c.header.empty()) h.emplace("X-Morva-Token", c.header);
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
