// Black-box tests of the game bridge: the built program against stand-in
// game builds on the agent interface's ports.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/json.h"
#include "gamebridge/bridge.h"
#include "platform/screen.h"
#include "tests/capture/xserver.h"
#include "tests/gamebridge/fake_game.h"
#include "tests/support/event_stream.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using core::Json;
using testsupport::FakeGame;
using testsupport::json;

namespace {

// This is the error every game action and game screenshot route returns when no candidate port
// answers. The tests compare it JSON-encoded inside the reply.
const std::string kNoGame =
    "no game API found (ports 4328\xE2\x80\x93" "4337); start: cd ~/morva-ltd/zelto-game && ./tools/game.sh run";

// A failed ASSERT_TRUE returns from this helper only, so the calling test goes on to its next
// check.
void expectReply(const httplib::Result& r, int status, const std::string& body) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, body);
}

// A PNG of one colour, the way a game build would write it.
std::string solidPNG(int w, int h, uint8_t red) {
  // This makes an RGBA buffer, 4 bytes per pixel, all 255. The loop sets red to `red` and green
  // and blue to 0, and alpha stays 255. For 64x48 that is 12288 bytes with a row stride of 256.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 255);
  for (size_t i = 0; i < px.size(); i += 4) px[i + 1] = px[i + 2] = 0, px[i] = red;
  return *platform::encodePNG(px.data(), static_cast<size_t>(w) * 4, w, h);
}

// Members are destroyed in reverse order. So the program stops before the fake game, the temp dir
// and the hub go away.
struct GameWorld {
  testsupport::FakeHub hub;
  testsupport::TempDir gameDir;
  std::unique_ptr<FakeGame> game;
  std::unique_ptr<testsupport::Program> p;
  std::string shot;  // the file the game reports

  explicit GameWorld(int port, std::map<std::string, std::string> env = {}) {
    // Port 0 means no fake game is started; the no-game test uses this.
    if (port) game = std::make_unique<FakeGame>(port);
    shot = gameDir / "shot.png";
    testsupport::writeFile(shot, solidPNG(64, 48, 200));
    // The game reports the real PNG written above, so the program's copy step finds a valid file.
    if (game)
      game->reply("/screenshot", 200, R"({"path":")" + shot + R"(","timestamp":"2026-12-15T09:00:00Z"})");
    p = std::make_unique<testsupport::Program>(hub.url(), testsupport::ProgramOptions{.env = env});
  }
  httplib::Result action(const std::string& body) { return p->post("/api/ide/game", body); }
};

// This stops the test when the fake game could not bind its port, instead of reporting confusing
// reply mismatches.
#define REQUIRE_GAME(w) \
  ASSERT_TRUE((w).game && (w).game->ok()) << "port " << (w).game->port() << " is taken by another program";

}  // namespace

// The preferred port comes first, then the others in ascending order. Any value outside
// 4328..4337, including 0 and -1, yields just the ten ports in ascending order.
TEST(GameBridge, PortOrder) {
  EXPECT_EQ(gamebridge::portCandidates(4333),
            (std::vector<int>{4333, 4328, 4329, 4330, 4331, 4332, 4334, 4335, 4336, 4337}));
  for (int none : {0, 8080, 4327, 4338, -1})
    EXPECT_EQ(gamebridge::portCandidates(none),
              (std::vector<int>{4328, 4329, 4330, 4331, 4332, 4333, 4334, 4335, 4336, 4337}));
}

// With no game, even an unknown action or a body that is not JSON gets the same 200 error. Method
// and token checks still come first: calls with false as the last argument get 401, and wrong
// methods get 405.
TEST(GameBridgeIntegration, WithoutAGameEveryActionFailsTheSameWay) {
  GameWorld w(0);
  for (const char* body : {R"({"action":"health"})", R"({"action":"instances"})", R"({"action":"nonsense"})", "nope"})
    expectReply(w.action(body), 200, "{\"error\":" + core::toJSON(kNoGame) + ",\"ok\":false}\n");
  for (const char* path : {"/screenshots/game", "/api/ide/game/screenshot"}) {
    expectReply(w.p->get(path), 200, "{\"error\":" + core::toJSON(kNoGame) + ",\"ok\":false}\n");
    expectReply(w.p->post(path, "", false), 401, "unauthorized\n");
    // The PUT goes through a raw client carrying the token header, so it reaches the method check
    // rather than the 401.
    auto put = httplib::Client("127.0.0.1", w.p->port()).Put(path, w.p->tokenHeader(), "", "text/plain");
    expectReply(put, 405, "POST or GET\n");
  }
  expectReply(w.p->get("/api/ide/game"), 405, "POST only\n");
  expectReply(w.p->post("/api/ide/game", "{}", false), 401, "unauthorized\n");
}

TEST(GameBridgeIntegration, Actions) {
  GameWorld w(4331);
  REQUIRE_GAME(w);
  // data is the parsed reply and raw keeps the game's exact text, including its spacing. The keys
  // in this reply come out in alphabetical order.
  expectReply(w.action(R"({"action":"health"})"), 200,
              R"({"data":{"status":"up"},"ok":true,"port":4331,"raw":"{\"status\": \"up\"}"})" "\n");
  w.game->reply("/state", 503, "busy");
  // The action name is trimmed and lowercased. A non-2xx reply whose body is not JSON gives ok
  // false with null data.
  expectReply(w.action(R"({"action":" STATE "})"), 200, "{\"data\":null,\"ok\":false,\"port\":4331}\n");
  w.game->reply("/ui", 200, R"([{"name":"Play"}])");
  expectReply(w.action(R"({"action":"ui"})"), 200, "{\"data\":[{\"name\":\"Play\"}],\"ok\":true,\"port\":4331}\n");
  expectReply(w.action(R"({"action":"scene"})"), 200, "{\"data\":{},\"ok\":true,\"port\":4331}\n");

  // Click: "button", else "target"; "extra" overrides the top-level fields.
  w.game->reply("/navigate", 200, R"({"clicked":true})");
  expectReply(w.action(R"({"action":" Click ","extra":{"target":"Play"}})"), 200,
              "{\"button\":\"Play\",\"data\":{\"clicked\":true},\"ok\":true,\"port\":4331}\n");
  expectReply(w.action(R"({"action":"click","button":"Quit","extra":{"target":"Play"}})"), 200,
              "{\"button\":\"Quit\",\"data\":{\"clicked\":true},\"ok\":true,\"port\":4331}\n");
  expectReply(w.action(R"({"action":"click","button":"Quit","extra":{"button":"Options"}})"), 200,
              "{\"button\":\"Options\",\"data\":{\"clicked\":true},\"ok\":true,\"port\":4331}\n");
  // A non-string extra.button is ignored, so the extra target "Back" is used. Together with the
  // cases above, the order is a string button in extra, then the top-level button, then target.
  expectReply(w.action(R"({"action":"click","extra":{"button":5,"target":"Back"}})"), 200,
              "{\"button\":\"Back\",\"data\":{\"clicked\":true},\"ok\":true,\"port\":4331}\n");
  // Each click is sent to the game as a JSON POST holding only the chosen button.
  auto clicks = w.game->requests("/navigate");
  ASSERT_EQ(clicks.size(), 4u);
  EXPECT_EQ(clicks[0].method, "POST");
  EXPECT_EQ(clicks[0].body, R"({"button":"Play"})");
  EXPECT_EQ(clicks[0].header("Content-Type"), "application/json");
  EXPECT_EQ(clicks[3].body, R"({"button":"Back"})");
  // A target that is not a string counts as missing.
  expectReply(w.action(R"({"action":"click","extra":{"target":7}})"), 200,
              "{\"error\":\"click requires button or target\",\"ok\":false}\n");

  // input_action may be top-level or in extra. It is echoed as "action" and sent to /input as
  // {"action":...}.
  expectReply(w.action(R"({"action":"input","input_action":"jump"})"), 200,
              "{\"action\":\"jump\",\"data\":{},\"ok\":true,\"port\":4331}\n");
  EXPECT_EQ(w.game->requests("/input").at(0).body, R"({"action":"jump"})");
  expectReply(w.action(R"({"action":"input","extra":{"input_action":"crouch"}})"), 200,
              "{\"action\":\"crouch\",\"data\":{},\"ok\":true,\"port\":4331}\n");
  expectReply(w.action(R"({"action":"input"})"), 200, "{\"error\":\"input requires action\",\"ok\":false}\n");

  // A 4xx reply with a JSON body keeps that body as data, unlike the non-JSON 503 above, which
  // gave null.
  w.game->reply("/command", 400, R"({"error":"unknown command"})");
  expectReply(w.action(R"({"action":"command","command":"god"})"), 200,
              "{\"command\":\"god\",\"data\":{\"error\":\"unknown command\"},\"ok\":false,\"port\":4331}\n");
  EXPECT_EQ(w.game->requests("/command").at(0).body, R"({"command":"god"})");
  expectReply(w.action(R"({"action":"cmd"})"), 200, "{\"error\":\"cmd requires command\",\"ok\":false}\n");

  // The unknown name is lowercased and quoted JSON-escaped inside the message. The whole message
  // is then escaped again as a JSON string, which is why the backslashes double.
  expectReply(w.action(R"({"action":"Dance\t\"now\""})"), 200,
              "{\"error\":\"unknown game action \\\"dance\\\\t\\\\\\\"now\\\\\\\"\\\" (use screenshot, health, "
              "state, ui, scene, click, cmd, input, instances)\",\"ok\":false}\n");

  // Two builds: both listed, ascending; a health reply that is not an object is null.
  FakeGame second(4329);
  ASSERT_TRUE(second.ok());
  second.reply("/health", 200, "ok");
  // Every candidate port is probed and the ones that answer are listed in ascending order. The
  // non-object health "ok" becomes null.
  expectReply(w.action(R"({"action":"instances"})"), 200,
              "{\"count\":2,\"instances\":[{\"health\":null,\"port\":4329},{\"health\":{\"status\":\"up\"},"
              "\"port\":4331}],\"ok\":true}\n");
  // The preferred port decides which build an action goes to.
  expectReply(w.action(R"({"action":"scene","port":4331})"), 200, "{\"data\":{},\"ok\":true,\"port\":4331}\n");
  // A port given as a string is not used as the preference. The search falls back to ascending
  // order, and 4329 answers first.
  expectReply(w.action(R"({"action":"scene","port":"4331"})"), 200, "{\"data\":{},\"ok\":true,\"port\":4329}\n");
}

TEST(GameBridgeIntegration, ScreenshotsAreCopiedAndAnnounced) {
  GameWorld w(4334);
  REQUIRE_GAME(w);
  // The event stream is opened before the POST so the announcement is not sent before it listens.
  testsupport::EventStream events(w.p->port(), w.p->token());
  auto r = w.p->post("/screenshots/game", "");
  ASSERT_TRUE(r);
  Json v = json(r->body);
  const std::string copy = core::jsonString(v, "path");
  // The copy goes under the store's no-session screenshots folder, named game- plus a 13-digit
  // number.
  EXPECT_TRUE(std::regex_match(copy, std::regex(w.p->store() + R"(/chunks/no-session/screenshots/game-\d{13}\.png)")))
      << copy;
  EXPECT_EQ(testsupport::readFile(copy), testsupport::readFile(w.shot));
  const std::string size = std::to_string(fs::file_size(copy));
  // The numeric timestamp varies from run to run, so it is cut from the body before comparing. It
  // is ten digits with up to three decimals.
  static const std::regex ts(R"("timestamp":\d{10}(\.\d{1,3})?,)");
  // Here the keys keep insertion order, not alphabetical order, and the title is built from the
  // port.
  EXPECT_EQ(std::regex_replace(r->body, ts, ""),
            "{\"ok\":true,\"port\":4334,\"game_path\":\"" + w.shot + "\",\"path\":\"" + copy + "\",\"url\":" +
                core::toJSON(v["url"]) +
                ",\"source\":\"godot-agent-api\",\"health\":{\"status\":\"up\"},\"title\":\"Godot Game :4334\","
                "\"chunk_id\":0,\"note\":\"game\",\"size\":" + size + ",\"auto\":false}\n");
  EXPECT_TRUE(w.p->waitOut("  [game-screenshot] " + copy + " (port 4334, " + size + " bytes, game)\n"));
  auto evs = events.waitFor("screenshot");
  ASSERT_EQ(evs.size(), 1u);
  // The announced event's data is the reply body without its trailing newline.
  EXPECT_EQ(evs[0].data + "\n", r->body);

  // The IDE's screenshot is the bare record, not announced; no health key when
  // the health reply is not an object.
  w.game->reply("/health", 200, "[]");
  // The IDE route returns the game's own timestamp string and none of the announcement fields.
  r = w.p->get("/api/ide/game/screenshot?port=4334");
  ASSERT_TRUE(r);
  v = json(r->body);
  EXPECT_EQ(v["timestamp"], "2026-12-15T09:00:00Z");
  for (const char* absent : {"title", "chunk_id", "note", "size", "auto", "health"}) EXPECT_FALSE(v.contains(absent));
  // This gives any stray announcement time to arrive before checking that still only one event
  // exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(events.events().size(), 1u);
}

TEST(GameBridgeIntegration, ScreenshotErrors) {
  GameWorld w(4336);
  REQUIRE_GAME(w);
  testsupport::TempDir other;
  testsupport::writeFile(other / "secret.txt", "not a picture");
  // Each pair is a game reply and the exact error the program reports for it. The cases cover an
  // error plus message, a non-2xx status with its body, a missing path, content that is not a PNG,
  // a directory, and a missing file.
  const std::pair<std::pair<int, std::string>, std::string> cases[] = {
      {{200, R"({"error":"viewport","message":"no frame yet"})"}, "viewport: no frame yet"},
      {{500, "renderer down"}, "game API /screenshot HTTP 500: renderer down"},
      {{200, R"({"timestamp":"x"})"}, "empty screenshot path from game API"},
      {{200, R"({"path":")" + other.path + R"(/secret.txt"})"},
       "ingest screenshot: " + other.path + "/secret.txt is not a PNG file"},
      {{200, R"({"path":")" + other.path + R"("})"}, "ingest screenshot: " + other.path + " is not a regular file"},
      {{200, R"({"path":")" + other.path + R"(/none.png"})"}, "ingest screenshot: no such file or directory"},
  };
  for (const auto& [answer, error] : cases) {
    // All cases share one world, and each reply overwrites the previous /screenshot answer.
    w.game->reply("/screenshot", answer.first, answer.second);
    expectReply(w.p->post("/screenshots/game?port=4336", ""), 200, "{\"error\":" + core::toJSON(error) + ",\"ok\":false}\n");
  }
  w.game->reply("/screenshot", 200, R"({"path":5})");
  auto r = w.p->post("/screenshots/game", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(json(r->body)["ok"], false);
  // After every failure, including a path that is not a string, no screenshot folder exists, so
  // failed ingests create nothing.
  EXPECT_FALSE(fs::exists(w.p->store() + "/chunks/no-session/screenshots"));
}

TEST(GameBridgeIntegration, PreferredPortFirst) {
  GameWorld w(4333);
  REQUIRE_GAME(w);
  FakeGame low(4328);
  ASSERT_TRUE(low.ok());
  low.reply("/screenshot", 200, R"({"path":")" + w.shot + R"("})");
  auto portOf = [&](const std::string& query) {
    auto r = w.p->get("/api/ide/game/screenshot" + query);
    // A failed request yields a null Json, so the EXPECT fails instead of dereferencing nothing.
    return r ? json(r->body)["port"] : Json();
  };
  EXPECT_EQ(portOf("?port=4333"), 4333);
  // Leading digits are taken as the port. Text that is not a number, or a port outside the range,
  // falls back to ascending order, and 4328 answers first.
  EXPECT_EQ(portOf("?port=4333abc"), 4333);
  EXPECT_EQ(portOf("?port=abc"), 4328);
  EXPECT_EQ(portOf("?port=8080"), 4328);
  EXPECT_EQ(portOf(""), 4328);
}

TEST(GameBridgeIntegration, ScreenshotEndpointsAskTheGameFirst) {
  testsupport::Xvfb x(640, 480);
  // This needs a virtual X display and is skipped where one cannot start.
  if (!x.ok()) GTEST_SKIP() << x.why();
  x.create({.title = "Chrome", .x = 10, .y = 10, .w = 200, .h = 200, .rgb = 0x00FF00});
  GameWorld w(4335, {{"DISPLAY", x.name()}, {"MORVA_TOKEN", "abcdefghijklmnopqrstuvwxyz0123"}});
  REQUIRE_GAME(w);
  w.hub.reply("/api/v1/hub/describe", 200, R"({"description":"a game","cost_usd":0})");

  // While a game answers, a window shot returns the game's picture. The note keeps the requested
  // window name.
  auto r = w.p->post("/screenshots/single?window=Chrome", "");
  ASSERT_TRUE(r);
  Json v = json(r->body);
  EXPECT_EQ(v["title"], "Godot Game :4335");
  EXPECT_EQ(v["note"], "Chrome");
  EXPECT_EQ(v["source"], "godot-agent-api");
  EXPECT_TRUE(w.p->waitOut(", Chrome)\n"));

  // The full desktop is never the game's.
  r = w.p->post("/screenshots/single?window=full", "");
  ASSERT_TRUE(r);
  v = json(r->body);
  EXPECT_EQ(v["title"], "Full Desktop");
  // A width of 640 matches the virtual display, showing the desktop itself was captured.
  EXPECT_EQ(testsupport::decodePNG(testsupport::readFile(core::jsonString(v, "path"))).width, 640);

  r = w.p->post("/screenshots/multi", "");
  ASSERT_TRUE(r);
  v = json(r->body);
  EXPECT_EQ(v["count"], 1);
  EXPECT_EQ(v["source"], "godot-agent-api");
  EXPECT_EQ(v["shots"][0]["note"], "multi");
  EXPECT_EQ(v["shots"][0]["port"], 4335);

  // Described: the game's copy is the picture and the file; no other file.
  const size_t before = std::distance(fs::directory_iterator(w.p->store() + "/chunks/no-session/screenshots"),
                                      fs::directory_iterator());
  // Describe uses the game's copy. The hub receives tags naming the game category and project.
  r = w.p->post("/screenshots/describe?window=unity", "");
  ASSERT_TRUE(r);
  v = json(r->body);
  EXPECT_EQ(v["window_title"], "Godot Game :4335");
  EXPECT_TRUE(std::regex_search(core::jsonString(v, "path"), std::regex(R"(/game-\d{13}\.png$)")));
  auto sent = w.hub.requests("/api/v1/hub/describe");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json(sent[0].body)["tags"]["category"], "godot-game");
  EXPECT_EQ(json(sent[0].body)["tags"]["project"], "zelto-game");
  // One more file: the game's copy for this request.
  EXPECT_EQ(std::distance(fs::directory_iterator(w.p->store() + "/chunks/no-session/screenshots"),
                          fs::directory_iterator()),
            static_cast<long>(before + 1));
}
