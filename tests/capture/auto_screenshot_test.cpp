// The automatic screenshot of a chunk, run in this process against a private
// X server: files beside the session's chunks, one event per window.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "capture/desktop.h"
#include "capture/screenshots.h"
#include "core/tool.h"
#include "tests/capture/xserver.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

TEST(AutoScreenshot, FilesEveryWindowOnlyWhileTheSessionRuns) {
  testsupport::Xvfb x(800, 600);
  if (!x.ok()) GTEST_SKIP() << x.why();
  x.create({.title = "Notes: plan/today", .x = 10, .y = 10, .w = 300, .h = 200, .rgb = 0x3366CC});
  x.create({.title = "Second", .x = 700, .y = 500, .w = 300, .h = 200, .rgb = 0xCC6633});
  setenv("DISPLAY", x.name().c_str(), 1);
  // No game build answers on its ports in these tests.

  testsupport::TempDir store;
  testsupport::TempDir configured;
  // The folder setting does not apply to automatic screenshots.
  testsupport::writeFile(store / "config.json", "{\"screenshotPath\": \"" + configured.path + "\"}");
  core::Tool tool;
  tool.store = store.path;
  tool.machine = "ws1";
  tool.recording.begin("s-2026-12-15-0930-testing", "testing", core::Clock::now(), std::chrono::steady_clock::now(),
                       std::make_shared<core::CancelToken>());
  auto events = std::make_shared<core::EventQueue>();
  tool.sseClients.push_back(events);

  // The chunk of the running session and one of an older session, at once.
  std::thread current([&] { capture::autoScreenshot(tool, "s-2026-12-15-0930-testing", 7); });
  std::thread stale([&] { capture::autoScreenshot(tool, "s-2026-12-15-0800-testing", 3); });
  current.join();
  stale.join();

  const std::string dir = store.path + "/chunks/s-2026-12-15-0930-testing/screenshots";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{6}-auto-00-c0007-Second\.png)"))) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(\d{6}-auto-01-c0007-Notes-plan-today\.png)"))) << names[1];
  EXPECT_FALSE(fs::exists(store.path + "/chunks/s-2026-12-15-0800-testing"));
  EXPECT_TRUE(fs::is_empty(configured.path));

  std::string msg;
  ASSERT_TRUE(events->waitPop(msg, std::chrono::seconds(1)));
  EXPECT_EQ(msg.rfind("event: screenshot\ndata: {\"path\":\"" + dir + "/" + names[0] + "\",", 0), 0u) << msg;
  EXPECT_NE(msg.find(",\"title\":\"Second\",\"x\":700,\"y\":500,\"w\":100,\"h\":100,\"size\":"), std::string::npos) << msg;
  EXPECT_NE(msg.find(",\"chunk_id\":7,\"timestamp\":"), std::string::npos) << msg;
  EXPECT_NE(msg.find(",\"note\":\"auto\",\"auto\":true}"), std::string::npos) << msg;
  ASSERT_TRUE(events->waitPop(msg, std::chrono::seconds(1)));
  EXPECT_FALSE(events->waitPop(msg, std::chrono::milliseconds(100)));

  // A stopped session gets nothing.
  (void)tool.recording.end();
  capture::autoScreenshot(tool, "s-2026-12-15-0930-testing", 8);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  unsetenv("DISPLAY");
}

TEST(DesktopCapture, SurvivesTheXServerGoingAway) {
  auto first = std::make_unique<testsupport::Xvfb>(320, 240);
  if (!first->ok()) GTEST_SKIP() << first->why();
  setenv("DISPLAY", first->name().c_str(), 1);
  auto grab = capture::captureDesktop();
  ASSERT_TRUE(grab) << grab.error();
  EXPECT_EQ(grab->width, 320);
  first.reset();  // the server ends while this process keeps its connection

  {
    testsupport::Xvfb second(200, 100);
    ASSERT_TRUE(second.ok());
    setenv("DISPLAY", second.name().c_str(), 1);
    grab = capture::captureDesktop();
    ASSERT_TRUE(grab) << grab.error();
    EXPECT_EQ(grab->width, 200);
    EXPECT_EQ(grab->height, 100);
  }
  unsetenv("DISPLAY");
  // No server left to grab from: an error, not the end of the program.
  grab = capture::captureDesktop();
  ASSERT_FALSE(grab);
  EXPECT_EQ(grab.error(), "cannot open X display");
}
