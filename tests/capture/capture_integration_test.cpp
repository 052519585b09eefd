// Black-box tests of screen capture: the built program against a private X
// server with real windows that the tests create, drawn in solid colours.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "capture/base64.h"
#include "capture/files.h"
#include "core/json.h"
#include "tests/capture/xserver.h"
#include "tests/recording/pcm.h"
#include "tests/support/event_stream.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using core::Json;
using testsupport::decodePNG;
using testsupport::json;
using testsupport::Picture;
using testsupport::Xvfb;

namespace {

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kYellow = 0xFFFF00, kGray = 0x808080,
                   kBlack = 0x000000;

// The windows of every test, bottom to top. Listed and captured, topmost
// first: Left Hanger, Edge Hanger, Beta Chrome, Alpha Editor - Code.
void makeWindows(Xvfb& x) {
  x.create({.title = "Alpha Editor - Code", .x = 50, .y = 60, .w = 300, .h = 200, .rgb = kRed});
  x.create({.title = "Beta Chrome", .x = 250, .y = 100, .w = 300, .h = 300, .rgb = kGreen});
  x.create({.title = "Edge Hanger", .x = 900, .y = 700, .w = 300, .h = 200, .rgb = kBlue});
  x.create({.title = "Left Hanger", .x = -50, .y = 400, .w = 200, .h = 150, .rgb = kYellow});
  x.create({.title = "Far Away chrome", .x = 3000, .y = 3000, .w = 200, .h = 200, .rgb = kGray});
  x.create({.title = "Tiny chrome", .x = 800, .y = 250, .w = 99, .h = 300, .rgb = kGray});
  x.create({.title = "Unmapped chrome", .x = 600, .y = 600, .w = 200, .h = 200, .rgb = kGray, .map = false});
  x.create({.title = "Minimised chrome", .x = 700, .y = 50, .w = 150, .h = 150, .rgb = kGray, .hidden = true});
  x.create({.title = "", .x = 300, .y = 500, .w = 200, .h = 200, .rgb = kGray});
  x.create({.title = "Panel chrome", .x = 600, .y = 450, .w = 150, .h = 120, .rgb = kGray, .dock = true});
}

struct World {
  Xvfb x{1000, 800};
  testsupport::FakeHub hub;
  testsupport::TempDir aws;
  std::unique_ptr<testsupport::Program> p;

  bool start(std::map<std::string, std::string> env = {}) {
    if (!x.ok()) return false;
    makeWindows(x);
    env["DISPLAY"] = x.name();
    env["FAKE_AWS_DIR"] = aws.path;
    env["FAKE_FFMPEG_HOLD"] = "1";
    p = std::make_unique<testsupport::Program>(hub.url(), testsupport::ProgramOptions{.env = env});
    return true;
  }
  std::string startSession() {
    auto r = p->post("/sessions/start", R"({"category":"testing"})");
    return r ? core::jsonString(json(r->body), "session_id") : "";
  }
};

#define START_WORLD(w, ...)                              \
  World w;                                               \
  if (!w.start(__VA_ARGS__)) GTEST_SKIP() << w.x.why();

void expectReply(const httplib::Result& r, int status, const std::string& body) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, body);
}

// A record's JSON text without its time, which no test can know.
std::string withoutTimestamp(const std::string& text) {
  static const std::regex timestamp(R"(,"timestamp":[0-9.]+)");
  return std::regex_replace(text, timestamp, "");
}

}  // namespace

TEST(ShareIntegration, ListsShareableWindowsTopmostFirst) {
  START_WORLD(w);
  auto r = w.p->get("/call/share/windows", false);
  expectReply(r, 200,
              R"({"windows":[{"h":150,"title":"Left Hanger","w":150},{"h":100,"title":"Edge Hanger","w":100},)"
              R"({"h":300,"title":"Beta Chrome","w":300},{"h":200,"title":"Alpha Editor - Code","w":300}]})"
              "\n");
}

TEST(ShareIntegration, WindowManagerFramesBelongToTheWindow) {
  START_WORLD(w);
  // A frame of 5 pixels left and right, a title bar of 20 and a bottom edge of 5.
  w.x.create({.title = "Framed", .x = 400, .y = 500, .w = 200, .h = 150, .rgb = kBlue, .frame = {5, 5, 20, 5}});
  auto r = w.p->get("/call/share/windows", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(core::toJSON(json(r->body)["windows"][0]), R"({"h":175,"title":"Framed","w":210})");
  r = w.p->get("/call/share/frame?window=framed", false);
  ASSERT_TRUE(r);
  Picture pic = decodePNG(r->body);
  ASSERT_EQ(pic.width, 210);
  EXPECT_EQ(pic.at(5, 20), kBlue);  // the window itself starts inside the frame
}

// Window titles match in any case in every script: Turkish, German and Greek
// titles are found by a lower-case part of them, for the screenshot and the
// share routes alike.
TEST(ShareIntegration, TitlesMatchInAnyCaseInEveryScript) {
  START_WORLD(w);
  w.x.create({.title = "Çalışma Notları — Üç", .x = 10, .y = 10, .w = 200, .h = 150, .rgb = kBlue});
  w.x.create({.title = "STRAẞE ÜBERSICHT", .x = 300, .y = 10, .w = 200, .h = 150, .rgb = kBlue});
  w.x.create({.title = "ΚΑΤΑΣΤΑΣΗ", .x = 10, .y = 300, .w = 200, .h = 150, .rgb = kBlue});
  const std::string queries[] = {
      "lar%C4%B1%20%E2%80%94%20%C3%BC%C3%A7",  // ları — üç
      "%C3%A7al%C4%B1%C5%9Fma",                // çalışma
      "stra%C3%9Fe%20%C3%BCbersicht",          // straße übersicht (ẞ folds to ß)
      "%CE%BA%CE%B1%CF%84%CE%B1",              // κατα
  };
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    auto shot = w.p->post("/screenshots/single?window=" + q, "");
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->status, 200) << shot->body;
    auto frame = w.p->get("/call/share/frame?window=" + q, false);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->status, 200) << frame->body;
  }
}

TEST(ShareIntegration, FramesFollowTheWindowFrameByFrame) {
  START_WORLD(w);
  expectReply(w.p->get("/call/share/frame", false), 400, "?window= required\n");
  for (const char* gone : {"far away", "tiny", "unmapped", "minimised", "panel", "nothing like it"})
    expectReply(w.p->get(std::string("/call/share/frame?window=") + gone, false), 404, "window not found\n");

  // "code" in any case: the editor, whose picture shows the window on top of it.
  auto r = w.p->get("/call/share/frame?window=CODE", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
  bool rgb8 = false;
  Picture pic = decodePNG(r->body, &rgb8);
  ASSERT_TRUE(pic.ok());
  EXPECT_TRUE(rgb8);
  EXPECT_EQ(pic.width, 300);
  EXPECT_EQ(pic.height, 200);
  EXPECT_EQ(pic.at(10, 10), kRed);
  EXPECT_EQ(pic.at(199, 39), kRed);
  EXPECT_EQ(pic.at(200, 40), kGreen);  // screen (250, 100): Beta lies on top
  EXPECT_EQ(pic.at(299, 199), kGreen);

  // A new window placed for each frame; every frame shows where it is now,
  // and frames of a window that has slid off the screen are 404s.
  testsupport::Window mover = w.x.create({.title = "Mover", .x = 0, .y = 0, .w = 200, .h = 120, .rgb = kBlue});
  for (int step = 0; step < 12; ++step) {
    const int sx = 100 * step;
    w.x.move(mover, sx, 650);
    auto f = w.p->get("/call/share/frame?window=mover", false);
    ASSERT_TRUE(f);
    const int visible = std::min(200, 1000 - sx);
    if (visible < 1) {
      EXPECT_EQ(f->status, 404) << step;
      continue;
    }
    ASSERT_EQ(f->status, 200) << step;
    Picture frame = decodePNG(f->body);
    EXPECT_EQ(frame.width, visible) << step;
    EXPECT_EQ(frame.height, 120) << step;
    EXPECT_EQ(frame.at(0, 0), kBlue) << step;
    EXPECT_EQ(frame.at(frame.width - 1, 119), kBlue) << step;
  }
  w.x.destroy(mover);
  expectReply(w.p->get("/call/share/frame?window=mover", false), 404, "window not found\n");
}

TEST(ShareIntegration, StartAndStopKeepTheLastName) {
  START_WORLD(w);
  expectReply(w.p->get("/call/share/start?window=x"), 405, "POST only\n");
  expectReply(w.p->post("/call/share/start?window=x", "", false), 401, "unauthorized\n");
  expectReply(w.p->post("/call/share/start", ""), 400, "?window= required\n");
  expectReply(w.p->post("/call/share/stop", ""), 200, "{\"ok\":true}\n");
  EXPECT_TRUE(w.p->waitOut("  [screen-share] stopped sharing: \n"));
  expectReply(w.p->post("/call/share/start?window=Beta", ""), 200, "{\"ok\":true,\"window\":\"Beta\"}\n");
  expectReply(w.p->post("/call/share/start?window=native", ""), 200, "{\"ok\":true,\"window\":\"native\"}\n");
  expectReply(w.p->post("/call/share/stop", ""), 200, "{\"ok\":true}\n");
  EXPECT_TRUE(w.p->waitOut("  [screen-share] stopped sharing: native\n"));
  // In this order; other tasks' lines (the heartbeat) may come between them.
  const std::string out = w.p->out();
  const auto beta = out.find("  [screen-share] started sharing: Beta\n");
  ASSERT_NE(beta, std::string::npos) << out;
  EXPECT_NE(out.find("  [screen-share] started sharing: native\n", beta), std::string::npos) << out;
  expectReply(w.p->post("/call/share/stop", "", false), 401, "unauthorized\n");
}

TEST(ScreenshotIntegration, SingleWindowFullDesktopAndMulti) {
  START_WORLD(w);
  testsupport::EventStream events(w.p->port(), w.p->token());
  expectReply(w.p->get("/screenshots/single?window=x"), 405, "POST only\n");
  expectReply(w.p->post("/screenshots/single?window=x", "", false), 401, "unauthorized\n");
  expectReply(w.p->post("/screenshots/single", ""), 400, "?window= required (e.g. Unity, Chrome, full)\n");
  expectReply(w.p->post("/screenshots/single?window=Far%20Away", ""), 404, "no window matching 'Far Away'\n");

  const std::string dir = w.p->store() + "/chunks/no-session/screenshots/";
  // The first window in order whose title holds "chrome": Beta, not the hidden ones.
  auto r = w.p->post("/screenshots/single?window=chrome", "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json rec = json(r->body);
  const std::string path = core::jsonString(rec, "path");
  EXPECT_TRUE(std::regex_match(path, std::regex(dir + R"(\d{6}-single-Beta-Chrome-c0000\.png)"))) << path;
  Json want = Json::object();
  want["ok"] = true;
  want["path"] = path;
  want["url"] = rec["url"];
  want["s3_url"] = "";
  want["title"] = "Beta Chrome";
  want["x"] = 250;
  want["y"] = 100;
  want["w"] = 300;
  want["h"] = 300;
  want["size"] = fs::file_size(path);
  want["chunk_id"] = 0;
  want["note"] = "Beta Chrome";
  EXPECT_EQ(withoutTimestamp(r->body), core::toJSON(want) + "\n");
  EXPECT_TRUE(std::regex_search(r->body, std::regex(R"(,"chunk_id":0,"timestamp":\d{10}(\.\d{1,3})?,"note":)")));
  EXPECT_EQ(core::jsonString(rec, "url").rfind("/screenshots/file?path=%2F", 0), 0u);
  Picture pic = decodePNG(testsupport::readFile(path));
  ASSERT_TRUE(pic.ok());
  EXPECT_EQ(pic.width, 300);
  EXPECT_EQ(pic.at(150, 150), kGreen);
  EXPECT_TRUE(w.p->waitOut("  [screenshot] " + path + " (" + std::to_string(fs::file_size(path)) + " bytes)\n"));
  auto evs = events.waitFor("screenshot");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].data + "\n", r->body);

  // FULL is the desktop, even though a title could contain it.
  r = w.p->post("/screenshots/single?window=FULL", "");
  ASSERT_TRUE(r);
  rec = json(r->body);
  const std::string full = core::jsonString(rec, "path");
  EXPECT_TRUE(std::regex_match(full, std::regex(dir + R"(\d{6}-full-c0000\.png)"))) << full;
  EXPECT_EQ(rec["title"], "Full Desktop");
  EXPECT_EQ(rec["note"], "full");
  for (const char* absent : {"x", "y", "w", "h", "auto"}) EXPECT_FALSE(rec.contains(absent)) << absent;
  Picture desk = decodePNG(testsupport::readFile(full));
  ASSERT_EQ(desk.width, 1000);
  ASSERT_EQ(desk.height, 800);
  EXPECT_EQ(desk.at(60, 70), kRed);
  EXPECT_EQ(desk.at(300, 200), kGreen);
  EXPECT_EQ(desk.at(999, 799), kBlue);
  EXPECT_EQ(desk.at(0, 400), kYellow);
  EXPECT_EQ(desk.at(760, 100), kGray);  // the minimised window is still drawn, just not listed
  EXPECT_EQ(desk.at(5, 5), kBlack);

  // All windows: one file each, one grab.
  r = w.p->post("/screenshots/multi", "");
  ASSERT_TRUE(r);
  Json multi = json(r->body);
  EXPECT_EQ(multi["ok"], true);
  ASSERT_EQ(multi["count"], 4);
  const char* names[] = {"00-Left-Hanger", "01-Edge-Hanger", "02-Beta-Chrome", "03-Alpha-Editor-Code"};
  const int sizes[][4] = {{-50, 400, 150, 150}, {900, 700, 100, 100}, {250, 100, 300, 300}, {50, 60, 300, 200}};
  for (int i = 0; i < 4; ++i) {
    const Json& s = multi["shots"][i];
    EXPECT_TRUE(std::regex_match(core::jsonString(s, "path"), std::regex(dir + R"(\d{6}-multi-)" + names[i] + R"(\.png)")))
        << s;
    EXPECT_FALSE(s.contains("ok"));
    EXPECT_EQ(s["x"], sizes[i][0]);
    EXPECT_EQ(s["y"], sizes[i][1]);
    EXPECT_EQ(s["w"], sizes[i][2]);
    EXPECT_EQ(s["h"], sizes[i][3]);
    EXPECT_EQ(s["note"], s["title"]);
    Picture one = decodePNG(testsupport::readFile(core::jsonString(s, "path")));
    EXPECT_EQ(one.width, sizes[i][2]);
    EXPECT_EQ(one.height, sizes[i][3]);
  }
  EXPECT_EQ(decodePNG(testsupport::readFile(core::jsonString(multi["shots"][0], "path"))).at(0, 0), kYellow);
  EXPECT_TRUE(w.p->waitOut("  [multi-screenshot] 4 windows captured for session no-session\n"));
  EXPECT_EQ(events.waitFor("screenshot", 6).size(), 6u);
}

TEST(ScreenshotIntegration, SessionFoldersUploadsAndLatest) {
  START_WORLD(w);
  expectReply(w.p->get("/screenshots/latest", false), 404, "no active session\n");
  const std::string id = w.startSession();
  ASSERT_FALSE(id.empty());
  expectReply(w.p->get("/screenshots/latest", false), 404, "no screenshots yet\n");
  ASSERT_TRUE(w.p->post("/settings", R"({"save_to_s3":true})"));

  auto r = w.p->post("/screenshots/single?window=alpha", "");
  ASSERT_TRUE(r);
  Json rec = json(r->body);
  const std::string path = core::jsonString(rec, "path");
  const std::string name = fs::path(path).filename().string();
  EXPECT_EQ(fs::path(path).parent_path().string(), w.p->store() + "/chunks/" + id + "/screenshots");
  EXPECT_EQ(rec["s3_url"], w.hub.url() + "/artefacts/" + core::jsonString(json(w.p->get("/health")->body), "machine") +
                               "/" + id + "/screenshots/" + name);
  // The stand-in aws tool received the file under the session's screenshots key.
  std::string args;
  for (int i = 0; i < 100 && args.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(w.aws.path))
      if (e.path().extension() == ".args") args = testsupport::readFile(e.path().string());
    if (args.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(args.find("/" + id + "/screenshots/" + name), std::string::npos) << args;
  EXPECT_NE(args.find("image/png"), std::string::npos) << args;

  // Latest picks by name: "game-" names sort after the six-digit ones.
  const std::string dir = fs::path(path).parent_path().string();
  testsupport::writeFile(dir + "/game-1718000000123.png", "game picture");
  testsupport::writeFile(dir + "/zzz.txt", "not a picture");
  auto latest = w.p->get("/screenshots/latest", false);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->status, 200);
  EXPECT_EQ(latest->body, "game picture");
  EXPECT_EQ(latest->get_header_value("X-Screenshot-Name"), "game-1718000000123.png");
  EXPECT_EQ(latest->get_header_value("X-Session-ID"), id);
  EXPECT_EQ(latest->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(latest->get_header_value("Content-Type"), "image/png");
  latest = w.p->get("/screenshots/latest?window=ALPHA", false);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->get_header_value("X-Screenshot-Name"), name);
  EXPECT_EQ(latest->body, testsupport::readFile(path));
  expectReply(w.p->get("/screenshots/latest?window=beta", false), 404, "no matching screenshots\n");

  // Files are served from inside the store only.
  auto file = w.p->get(core::jsonString(rec, "url"), false);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, testsupport::readFile(path));
  EXPECT_EQ(file->get_header_value("Cache-Control"), "max-age=3600");
  const std::string sibling = w.p->store() + "-other";
  fs::create_directories(sibling);
  testsupport::writeFile(sibling + "/x.png", "x");
  fs::create_symlink(sibling + "/x.png", w.p->store() + "/link.png");
  // Only pictures in the picture folders: session records and other files of
  // the store are not served.
  testsupport::writeFile(w.p->store() + "/sessions.jsonl", "{\"transcripts\":[]}\n");
  testsupport::writeFile(w.p->store() + "/loose.png", "x");
  const std::string shots = fs::path(path).parent_path().string();
  testsupport::writeFile(shots + "/notes.txt", "x");
  for (const std::string& bad : {std::string(), sibling + "/x.png", w.p->store() + "/../morva-transcribe-other/x.png",
                                 w.p->store() + "/link.png", std::string("/etc/passwd"),
                                 w.p->store() + "/sessions.jsonl", w.p->store() + "/loose.png", shots + "/notes.txt"})
  {
    SCOPED_TRACE(bad);
    expectReply(w.p->get("/screenshots/file?path=" + capture::queryEscape(bad), false), 403, "forbidden\n");
  }
  // A missing picture, or a FIFO in its place, is not found (and never blocks a thread).
  ASSERT_EQ(::mkfifo((shots + "/pipe.png").c_str(), 0600), 0);
  for (const std::string& missing : {shots + "/none.png", shots + "/pipe.png"})
  {
    SCOPED_TRACE(missing);
    expectReply(w.p->get("/screenshots/file?path=" + capture::queryEscape(missing), false), 404, "not found\n");
  }
}

TEST(ScreenshotIntegration, PastedImages) {
  START_WORLD(w);
  testsupport::EventStream events(w.p->port(), w.p->token());
  expectReply(w.p->get("/screenshots"), 405, "POST only\n");
  expectReply(w.p->post("/screenshots", "{}", false), 401, "unauthorized\n");
  for (const char* bad : {"not json", "[1]", R"({"image_b64":5})", R"({"image_b64":"aGk=","chunk_id":"7"})",
                          R"({"image_b64":"aGk=","chunk_id":1.5})", R"({"image_b64":"aGk=","note":false})"})
    expectReply(w.p->post("/screenshots", bad), 400, "bad json\n");
  // A comma in text that is not a data URL: the whole text is decoded and fails.
  for (const char* bad : {R"({"image_b64":"image/png;base64,aGk="})", R"({"image_b64":"aGk"})"})
    expectReply(w.p->post("/screenshots", bad), 400, "bad base64\n");

  const std::string bytes("\x89PNG\r\n\x1a\n not checked \x00\xff", 24);
  auto r = w.p->post("/screenshots", R"({"image_b64":"data:image/png;base64,)" + capture::base64Encode(bytes) +
                                         R"(","chunk_id":12,"note":"from clipboard"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json v = json(r->body);
  const std::string path = core::jsonString(v, "path");
  EXPECT_TRUE(std::regex_match(path, std::regex(w.p->store() + R"(/chunks/no-session/screenshots/\d{6}-c0012\.png)")))
      << path;
  EXPECT_EQ(testsupport::readFile(path), bytes);
  EXPECT_EQ(r->body, "{\"chunk_id\":12,\"ok\":true,\"path\":\"" + path + "\",\"s3_url\":\"\",\"size\":24,\"url\":" +
                         core::toJSON(v["url"]) + "}\n");
  EXPECT_TRUE(w.p->waitOut("  [screenshot] " + path + " (24 bytes, chunk_id=12)\n"));
  auto evs = events.waitFor("screenshot");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(withoutTimestamp(evs[0].data),
            "{\"path\":\"" + path + "\",\"url\":" + core::toJSON(v["url"]) +
                ",\"s3_url\":\"\",\"chunk_id\":12,\"note\":\"from clipboard\",\"session_id\":\"no-session\"}");
}

TEST(ScreenshotIntegration, DescribedScreenshots) {
  START_WORLD(w, {{"MORVA_TOKEN", "abcdefghijklmnopqrstuvwxyz0123"}});
  w.hub.reply("/api/v1/hub/describe", 200, R"({"description":"A green window","cost_usd":0.0012})");
  expectReply(w.p->post("/screenshots/describe", ""), 400, "?window= required (e.g. Unity, Chrome, full)\n");
  expectReply(w.p->post("/screenshots/describe?window=nothing", ""), 404, "no window matching 'nothing'\n");

  auto r = w.p->post("/screenshots/describe?window=chrome&prompt=what%20is%20it", "");
  ASSERT_TRUE(r);
  Json v = json(r->body);
  const std::string path = core::jsonString(v, "path");
  EXPECT_TRUE(std::regex_match(path, std::regex(w.p->store() + R"(/chunks/no-session/screenshots/\d{6}-describe-Beta-Chrome-c0000\.png)")))
      << path;
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["description"], "A green window");
  EXPECT_EQ(v["window_title"], "Beta Chrome");
  EXPECT_EQ(v["cost_usd"], 0.0012);
  EXPECT_TRUE(v["latency_ms"].is_number_integer());
  EXPECT_EQ(v["s3_url"], "");
  auto sent = w.hub.requests("/api/v1/hub/describe");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "token abcdefghijklmnopqrstuvwxyz0123");
  Json body = json(sent[0].body);
  EXPECT_EQ(*capture::base64Decode(core::jsonString(body, "image")), testsupport::readFile(path));
  EXPECT_EQ(body["prompt"], "what is it");
  EXPECT_EQ(body["user"], "tester");
  EXPECT_EQ(body["tags"]["window"], "Beta Chrome");
  EXPECT_EQ(body["tags"]["category"], "browser");
  EXPECT_FALSE(body["tags"].contains("project"));
  const std::string stamp = core::jsonString(body["tags"], "timestamp");
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp;
  // Within a minute of this process's own clock, in UTC.
  std::tm parsed{};
  ASSERT_TRUE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed));
  EXPECT_LT(std::llabs(static_cast<long long>(timegm(&parsed)) - static_cast<long long>(std::time(nullptr))), 60) << stamp;
  EXPECT_TRUE(w.p->waitOut("  [describe] Beta Chrome \xE2\x86\x92 14 chars ("));

  w.hub.reply("/api/v1/hub/describe", 502, "upstream down");
  r = w.p->post("/screenshots/describe?window=full", "");
  ASSERT_TRUE(r);
  v = json(r->body);
  EXPECT_EQ(v["error"], "hub API 502: upstream down");
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["window_title"], "Full Desktop");
  EXPECT_TRUE(fs::exists(core::jsonString(v, "path")));
  EXPECT_FALSE(json(w.hub.requests("/api/v1/hub/describe")[1].body).contains("prompt"));
}

TEST(ScreenshotIntegration, DescribeWithoutTokenKeepsTheFile) {
  START_WORLD(w);
  auto r = w.p->post("/screenshots/describe?window=left", "");
  expectReply(r, 200, "{\"error\":\"no API token configured (gitea_token in config.json)\",\"ok\":false}\n");
  int files = 0;
  for (const auto& e : fs::directory_iterator(w.p->store() + "/chunks/no-session/screenshots")) {
    EXPECT_NE(e.path().filename().string().find("-describe-Left-Hanger-c0000.png"), std::string::npos);
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_TRUE(w.hub.requests("/api/v1/hub/describe").empty());
}

TEST(ScreenshotIntegration, FolderSettingAndChooser) {
  // A stand-in folder chooser that prints what the test says.
  testsupport::TempDir bin, chosen;
  testsupport::writeFile(bin / "zenity", "#!/bin/sh\n[ -n \"$CHOOSER_FAIL\" ] && exit 1\nprintf '%s\\n' \"$CHOOSER_OUT\"\n");
  fs::permissions(bin / "zenity", fs::perms(0755));
  START_WORLD(w, {{"PATH", bin.path + ":/usr/bin:/bin"}, {"CHOOSER_OUT", chosen.path + "/"}});
  expectReply(w.p->get("/screenshots/browse-path", false), 200, "{\"configured\":false,\"path\":\"\"}\n");
  expectReply(w.p->post("/screenshots/browse-path", "", false), 401, "unauthorized\n");
  expectReply(w.p->post("/screenshots/browse-path", ""), 200,
              "{\"configured\":true,\"path\":\"" + chosen.path + "\"}\n");
  EXPECT_EQ(testsupport::readFile(w.p->store() + "/config.json"),
            "{\n  \"screenshotPath\": \"" + chosen.path + "\"\n}");
  expectReply(w.p->get("/screenshots/browse-path", false), 200,
              "{\"configured\":true,\"path\":\"" + chosen.path + "\"}\n");
  auto del = httplib::Client("127.0.0.1", w.p->port()).Delete("/screenshots/browse-path");
  expectReply(del, 405, "GET or POST only\n");

  // Screenshots now go to the chosen folder, per session.
  auto r = w.p->post("/screenshots/single?window=edge", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(fs::path(core::jsonString(json(r->body), "path")).parent_path().string(), chosen.path + "/no-session");
}

TEST(ScreenshotIntegration, ChooserCancelledOrEmpty) {
  testsupport::TempDir bin;
  testsupport::writeFile(bin / "zenity", "#!/bin/sh\n[ -n \"$CHOOSER_FAIL\" ] && exit 1\nprintf '%s\\n' \"$CHOOSER_OUT\"\n");
  fs::permissions(bin / "zenity", fs::perms(0755));
  {
    START_WORLD(w, {{"PATH", bin.path + ":/usr/bin:/bin"}, {"CHOOSER_OUT", " / "}});
    expectReply(w.p->post("/screenshots/browse-path", ""), 200, "{\"error\":\"no path selected\"}\n");
  }
  {
    START_WORLD(w, {{"PATH", bin.path + ":/usr/bin:/bin"}, {"CHOOSER_FAIL", "1"}});
    expectReply(w.p->post("/screenshots/browse-path", ""), 200, "{\"error\":\"cancelled\"}\n");
    EXPECT_FALSE(fs::exists(w.p->store() + "/config.json"));
  }
}

// The road from a transcribed chunk: the spoken command and the automatic
// setting each start a screenshot of every window, filed beside the chunks.
TEST(ScreenshotIntegration, ChunkScreenshotsFromSpeechAndSetting) {
  Xvfb x(1000, 800);
  if (!x.ok()) GTEST_SKIP() << x.why();
  makeWindows(x);
  testsupport::FakeHub hub;
  hub.reply("/api/v1/transcribe", 200, R"({"text":"Take a Screen Shot now","language_code":"en"})");
  rectest::Recorder rec(hub.url(), {rectest::tone(1)}, {{"DISPLAY", x.name()}});
  testsupport::EventStream events(rec.p().port(), rec.p().token());
  ASSERT_TRUE(rec.p().post("/settings", R"({"auto_screenshots":true})"));
  auto start = rec.p().post("/sessions/start", R"({"category":"testing"})");
  ASSERT_TRUE(start);
  const std::string id = core::jsonString(json(start->body), "session_id");
  ASSERT_FALSE(id.empty()) << start->body;

  // Two tasks for chunk 1, four windows each.
  auto evs = events.waitFor("screenshot", 8, std::chrono::seconds(20));
  size_t shots = 0;
  for (const auto& e : evs) {
    if (e.name != "screenshot") continue;
    ++shots;
    Json v = json(e.data);
    EXPECT_EQ(v["auto"], true);
    EXPECT_EQ(v["note"], "auto");
    EXPECT_EQ(v["chunk_id"], 1);
    EXPECT_TRUE(std::regex_match(core::jsonString(v, "path"),
                                 std::regex(rec.p().store() + "/chunks/" + id + R"(/screenshots/\d{6}-auto-0[0-3]-c0001-[A-Za-z-]+\.png)")))
        << v;
  }
  EXPECT_EQ(shots, 8u);
  EXPECT_TRUE(rec.p().waitOut("  [auto-screenshot] chunk 1: 4 windows captured\n"));
  ASSERT_TRUE(rec.p().post("/sessions/stop", ""));
  // After the stop a screenshot still reports the last session's chunk count.
  ASSERT_TRUE(rec.p().post("/settings", R"({"auto_screenshots":false})"));
  auto after = rec.p().post("/screenshots/single?window=alpha", "");
  ASSERT_TRUE(after);
  EXPECT_EQ(json(after->body)["chunk_id"], 1) << after->body;
}
