// The built program's start-up, ready line, heartbeat and shutdown.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "core/json.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {
// These bytes are printed on the line that follows the banner title. The first test compares the
// start of stdout with the title, these bytes and a newline.
const std::string kRule =
    "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81"
    "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81"
    "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81"
    "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81";
}

// Program runs the binary as a subprocess by default. In that mode it prints READY and skips the
// update check, and only the desktop-mode test below sees "Checking for updates".
TEST(Startup, SubprocessPrintsBannerIdentityAndReadyLine) {
  FakeHub hub;
  Program p(hub.url(), {.env = {{"MORVA_USER", "Sam Lee"}}});
  // The token is taken from the READY line. A size other than 32 means the program did not become
  // ready, so stdout and stderr are printed to show why.
  ASSERT_EQ(p.token().size(), 32u) << p.out() << p.err();
  std::string banner = "Morva Team Tool v4.27.21\n" + kRule + "\n";
  EXPECT_EQ(p.out().substr(0, banner.size()), banner);
  EXPECT_NE(p.out().find("\nStore:    " + p.store() + "\nMachine:  "), std::string::npos) << p.out();
  // MORVA_USER "Sam Lee" is shown as "sam", lower case and cut at the space. The Server and IDE
  // lines both use localhost and the chosen port.
  EXPECT_NE(p.out().find("\nUser:     sam\nServer:   http://localhost:" + std::to_string(p.port()) +
                         "/ui\nState:    IDLE \xE2\x80\x94 click Start in the UI to begin a session\n\nIDE:      "
                         "http://localhost:" + std::to_string(p.port()) + "/ide\n"),
            std::string::npos)
      << p.out();
  EXPECT_NE(p.out().find("[server] listening on http://127.0.0.1:" + std::to_string(p.port()) + "/ui (loopback only)\n"),
            std::string::npos);
  // The READY line gives the port and a token of exactly 32 lowercase hexadecimal digits, with
  // nothing after it on the line.
  EXPECT_TRUE(std::regex_search(p.out(), std::regex("\nREADY port=" + std::to_string(p.port()) + " token=[0-9a-f]{32}\n")));
  EXPECT_EQ(p.out().find("Checking for updates"), std::string::npos) << "no update check as a subprocess";
  // The chunks and logs folders exist as soon as the program is ready, before any session starts.
  EXPECT_TRUE(std::filesystem::is_directory(p.store() + "/chunks"));
  EXPECT_TRUE(std::filesystem::is_directory(p.store() + "/logs"));

  // A second run started at the same time gets a different token, so a token is made fresh at each
  // start.
  Program second(hub.url());
  ASSERT_EQ(second.token().size(), 32u);
  EXPECT_NE(second.token(), p.token());
}

TEST(Startup, HeartbeatReportsTheStartToTheHub) {
  FakeHub hub;
  // The fake hub answers the heartbeat with 202. The printed line checked below must echo that
  // status.
  hub.reply("/api/v1/tool-heartbeat", 202, "");
  Program p(hub.url(), {.env = {{"MORVA_TOKEN", "abcdefghijklmnopqrstuvwxyz0123"}}});
  auto beats = hub.waitFor("/api/v1/tool-heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  const auto& b = beats[0];
  EXPECT_EQ(b.method, "POST");
  EXPECT_EQ(b.header("Content-Type"), "application/json");
  // Authorization must be absent even though MORVA_TOKEN is set in this run.
  EXPECT_EQ(b.header("Authorization"), "") << "the heartbeat goes without credentials";
  // The body has one fixed field order: machine, user, version, port, os, arch, started_at.
  // started_at is a date-time ending in Z or a ±hh:mm offset. os must be "linux", so this test
  // expects to run on Linux.
  std::regex shape(R"re(\{"machine":"[^"]*","user":"tester","version":"4\.27\.21","port":)re" + std::to_string(p.port()) +
                   R"re(,"os":"linux","arch":"(amd64|arm64)","started_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\})re");
  EXPECT_TRUE(std::regex_match(b.body, shape)) << b.body;
  EXPECT_TRUE(p.waitOut("[heartbeat] reported v4.27.21 on "));
  EXPECT_TRUE(p.waitOut("/tester to hub (202)\n"));
  // All of stdout is searched for the token value, including the heartbeat log lines.
  EXPECT_EQ(p.out().find("abcdefghijklmnopqrstuvwxyz0123"), std::string::npos) << "the token is never printed";
}

TEST(Startup, HeartbeatFailureDoesNotStopStartUp) {
  // Nothing answers at this hub address, so the heartbeat fails. The program must still reach
  // READY, log the failure as non-blocking and serve /health.
  Program p("http://127.0.0.1:9");
  ASSERT_EQ(p.token().size(), 32u);
  EXPECT_TRUE(p.waitOut("[heartbeat] failed: "));
  EXPECT_TRUE(p.waitOut(" (hub may be down \xE2\x80\x94 non-blocking)\n"));
  auto res = p.get("/health", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Each of SIGINT and SIGTERM gets a fresh program. Both must end with code 0 after printing the
// stop message. No session was started, so no sessions.jsonl may be written on the way out.
TEST(Startup, SignalsEndTheProgramWithCodeZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    FakeHub hub;
    Program p(hub.url());
    ASSERT_EQ(p.token().size(), 32u);
    p.signal(sig);
    EXPECT_EQ(p.waitExit(), 0) << sig;
    EXPECT_TRUE(p.waitOut("\n\nStopping (signal)...\n")) << p.out();
    EXPECT_FALSE(std::filesystem::exists(p.store() + "/sessions.jsonl"));
  }
}

// runProgram runs the binary to its end without waiting for READY. Usage errors exit with 2, print
// the message and the usage on stderr, and write nothing to stdout. -h and -help exit with 0.
TEST(Startup, CommandLineErrorsAndHelp) {
  auto bad = runProgram({"-bogus"}, {});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus\nUsage of morva-team-tool:\n"), std::string::npos);
  // The usage lists -port with its default of 3064. This is the port a run without -port would
  // use.
  EXPECT_NE(bad.err.find("  -port int\n    \tLocal HTTP port (default 3064)\n"), std::string::npos);
  EXPECT_EQ(bad.out, "");

  auto badValue = runProgram({"-port", "many"}, {});
  EXPECT_EQ(badValue.exitCode, 2);
  EXPECT_NE(badValue.err.find("invalid value \"many\" for flag -port"), std::string::npos);

  for (const char* help : {"-h", "-help"}) {
    auto h = runProgram({help}, {});
    EXPECT_EQ(h.exitCode, 0) << help;
    EXPECT_NE(h.err.find("Run as Swift-managed subprocess: print READY to stdout, skip browser open"), std::string::npos);
  }
}

// Without -subprocess the program looks for ffmpeg on a PATH that has none. It exits with 1 after
// printing the banner but before the Store line, and stderr holds only the install advice.
TEST(Startup, DesktopModeWithoutFfmpegStopsBeforeMakingFolders) {
  TempDir bin;  // a PATH without ffmpeg
  auto r = runProgram({"-port=1"}, {{"PATH", bin.path}, {"MORVA_USER", "x"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ERROR: ffmpeg not found. Install: winget install ffmpeg (Windows), brew install ffmpeg (macOS) or sudo apt install ffmpeg (Linux)\n");
  EXPECT_EQ(r.out.find("Store:"), std::string::npos);
  EXPECT_NE(r.out.find("Morva Team Tool v4.27.21\n"), std::string::npos);
}

TEST(Startup, DesktopModeFallsBackToTheBrowserAndServesUntilASignal) {
  FakeHub hub;
  // The stand-in ffmpeg is first on the PATH; xdg-open records what it was asked to open.
  TempDir opened;
  // Empty args start desktop mode. FAKE_OPEN_LOG tells the opener where to record the address it
  // was given. waitReady is false because desktop mode never prints READY.
  Program p(hub.url(), {.args = {}, .env = {{"FAKE_OPEN_LOG", opened / "open.log"}}, .waitReady = false});
  const std::string url = "http://localhost:" + std::to_string(p.port()) + "/ui";
  ASSERT_TRUE(p.waitOut("[window] opening " + url + " in the default browser\n")) << p.out() << p.err();
  EXPECT_NE(p.out().find("Checking for updates...\n"), std::string::npos);
  EXPECT_EQ(p.out().find("WebView2"), std::string::npos) << "no advice for another system";
  EXPECT_EQ(p.out().find("READY"), std::string::npos);
  // The browser opens asynchronously. The test polls up to 200 times at 20 ms, about 4 s, until
  // the log has content.
  for (int i = 0; i < 200 && readFile(opened / "open.log").empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readFile(opened / "open.log"), "http://localhost:" + std::to_string(p.port()) + "/ui\n");
  auto res = p.get("/health", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // SIGTERM ends desktop mode with code 0. It must not print the window-closed message, because no
  // window was opened.
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0);
  EXPECT_EQ(p.out().find("Window closed"), std::string::npos);
}

// A kill in the middle of a rewrite leaves a temporary file beside the file it
// was replacing; the next start removes it (but not one a write may still own).
TEST(Startup, LeftOverTemporaryFilesAreRemoved) {
  // HOME and XDG_CONFIG_HOME both point into one temporary folder, so the store and config folders
  // the program cleans are the ones written here.
  FakeHub hub;
  TempDir home;
  const std::string store = home.path + "/.config/morva-transcribe";
  const std::string config = home.path + "/.config/morva-team-tool";
  writeFile(store + "/sessions.jsonl.tmp-AbC123", "half");
  writeFile(config + "/config.json.tmp-xYz789", "half");
  writeFile(store + "/dictionary.json.tmp-QWE456", "fresh");
  writeFile(store + "/notes.tmp-keep", "not ours");
  writeFile(store + "/paste/paste-1765000000000.png.part", "half an image");
  writeFile(store + "/paste/paste-1765000000001.png.part", "a paste in progress");
  // Setting a file's time five minutes back puts it past the one-minute age. A file with no time
  // set stays young.
  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const auto& f : {store + "/sessions.jsonl.tmp-AbC123", config + "/config.json.tmp-xYz789", store + "/notes.tmp-keep",
                        store + "/paste/paste-1765000000000.png.part"})
    std::filesystem::last_write_time(f, old);
  Program p(hub.url(), {.env = {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/.config"}}});
  ASSERT_EQ(p.token().size(), 32u) << p.err();
  EXPECT_FALSE(std::filesystem::exists(store + "/sessions.jsonl.tmp-AbC123"));
  EXPECT_FALSE(std::filesystem::exists(config + "/config.json.tmp-xYz789"));
  EXPECT_TRUE(std::filesystem::exists(store + "/dictionary.json.tmp-QWE456")) << "younger than a minute";
  // notes.tmp-keep is five minutes old and still stays, so age alone does not decide what is
  // removed.
  EXPECT_TRUE(std::filesystem::exists(store + "/notes.tmp-keep"));
  EXPECT_FALSE(std::filesystem::exists(store + "/paste/paste-1765000000000.png.part"));
  EXPECT_TRUE(std::filesystem::exists(store + "/paste/paste-1765000000001.png.part")) << "younger than a minute";
}

// An id stays unique across runs even when the earlier session's chunk
// folder is gone: the archive still holds its record.
TEST(Startup, SessionIdsNeverRepeatAcrossRuns) {
  FakeHub hub;
  TempDir home;
  // Both runs share these options and so the same store. The second run sees the first run's
  // session archive.
  ProgramOptions opts{.env = {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/.config"}}};
  std::string first;
  {
    Program p(hub.url(), opts);
    first = core::jsonString(json(p.post("/sessions/start", R"({"category":"meeting"})")->body), "session_id");
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(p.post("/sessions/stop", "")->status, 200);
  }
  // Only the first session's chunk folder is removed. Its record in the archive remains and still
  // rules out the old id.
  std::filesystem::remove_all(home.path + "/.config/morva-transcribe/chunks/" + first);
  Program again(hub.url(), opts);
  std::string second = core::jsonString(json(again.post("/sessions/start", R"({"category":"meeting"})")->body), "session_id");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  // The two ids may share their first 20 characters, which the message ties to the same minute. In
  // that case the second id must be the first one with "-2" added.
  if (second.substr(0, 20) == first.substr(0, 20)) {
    EXPECT_EQ(second, first + "-2") << "the same minute";
  }
}

// A store that cannot be created or written (here its parent is a file, as
// root ignores permissions) is reported once at start, with the cause; the
// dictionary does not claim to be seeded.
TEST(Startup, UnwritableStoreIsReportedAtStart) {
  FakeHub hub;
  TempDir home;
  writeFile(home / "not-a-folder", "x");
  // XDG_CONFIG_HOME points at a regular file, so no store folder can be made under it. The program
  // must still start and print READY.
  Program p(hub.url(), {.env = {{"HOME", home.path}, {"XDG_CONFIG_HOME", home / "not-a-folder"}}});
  ASSERT_EQ(p.token().size(), 32u) << p.err();
  const std::string store = home / "not-a-folder/morva-transcribe";
  // The message names the write-test file, whose suffix varies, followed by the system's cause. So
  // it is matched in two pieces that are searched for separately.
  EXPECT_NE(p.err().find("ERROR: the store " + store + " cannot be written (open " + store +
                         "/.write-test.tmp-"),
            std::string::npos)
      << p.err();
  EXPECT_NE(p.err().find("): sessions, audio chunks and the dictionary will not be saved\n"), std::string::npos);
  // The dictionary's own write failure is reported too. The "Dictionary: seeded" line must be
  // missing.
  EXPECT_NE(p.err().find("[dictionary] could not write " + store + "/dictionary.json: "), std::string::npos) << p.err();
  EXPECT_EQ(p.out().find("Dictionary: seeded"), std::string::npos);
  // The page is told as well.
  auto health = p.get("/health", false);
  ASSERT_TRUE(health);
  // rfind(text, 0) == 0 is a prefix test. store_error must begin with the stderr message minus its
  // "ERROR: " part.
  EXPECT_EQ(core::jsonString(testsupport::json(health->body), "store_error").rfind(
                "the store " + store + " cannot be written (open " + store + "/.write-test.tmp-", 0),
            0u)
      << health->body;
}
