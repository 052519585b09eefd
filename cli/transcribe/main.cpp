// Morva Team Tool: start-up, window or ready line, shutdown.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "cli/transcribe/startup.h"
#include "core/console.h"
#include "core/identity.h"
#include "core/options.h"
#include "core/server.h"
#include "core/settings.h"
#include "core/status.h"
#include "core/text.h"
#include "core/tool.h"
#include "archive/routes.h"
#include "capture/screenshots.h"
#include "gamebridge/bridge.h"
#include "recording/routes.h"
#include "recording/sessions.h"
#include "recording/store.h"
#include "studio/routes.h"
#include "relay/routes.h"
#include "tools/agents.h"
#include "tools/bootstrap.h"
#include "tools/doctor.h"
#include "tools/routes.h"
#include "tools/traces.h"
#include "update/routes.h"
#include "update/updater.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/system.h"
#include "web/pages.h"

namespace fs = std::filesystem;

namespace {

// Pasted images are written as "paste-N.png.part" and renamed when complete;
// one a kill interrupted (older than a minute, so that no paste in progress is
// touched) is removed.
void removeStalePastes(const std::string& store) {
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (const auto& e : fs::directory_iterator(fs::path(store) / "paste", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("paste-") || !name.ends_with(".png.part")) continue;
    if (!e.is_regular_file(ec) || e.last_write_time(ec) > cutoff || ec) continue;
    fs::remove(e.path(), ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: only the signal task receives Ctrl+C and SIGTERM.
  platform::blockTerminationSignals();
  platform::httpGlobalInit();
  platform::raiseOpenFileLimit();

  std::string programName = argc > 0 ? fs::path(argv[0]).filename().string() : "morva-team-tool";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  core::ParseResult parsed = core::parseOptions(args);
  if (parsed.kind == core::ParseResult::Help) {
    std::cerr << core::usageText(programName);
    return 0;
  }
  if (parsed.kind == core::ParseResult::Error) {
    std::cerr << parsed.message << "\n" << core::usageText(programName);
    return 2;
  }
  const core::Options opts = parsed.options;

  // Update steps that run before anything else (desktop mode) join here.
  const std::vector<std::string> fullArgs(argv, argv + argc);
  if (!opts.subprocess) update::applyPendingUpdate(fullArgs);

  cli::printBanner();

  if (!opts.subprocess && platform::lookPath("ffmpeg").empty()) {
    core::sayErr("ERROR: ffmpeg not found. Install: winget install ffmpeg (Windows), brew install ffmpeg (macOS) or sudo apt install ffmpeg (Linux)");
    return 1;
  }

  std::string store = core::storeDir();
  std::string storeError;  // also shown on the page, until a chunk is written there
  {
    std::error_code ec;
    for (const char* sub : {"chunks", "logs"}) {
      fs::create_directories(fs::path(store) / sub, ec);
      fs::permissions(fs::path(store) / sub, fs::perms(0755), ec);
    }
    // Said once, here, rather than discovered at the first lost chunk.
    if (auto probe = platform::writeFileAtomic((fs::path(store) / ".write-test").string(), "ok"); !probe) {
      storeError = "the store " + store + " cannot be written (" + probe.error() + ")";
      core::sayErr("ERROR: the store " + store + " cannot be written (" + probe.error() +
                   "): sessions, audio chunks and the dictionary will not be saved");
    } else {
      fs::remove(fs::path(store) / ".write-test", ec);
    }
  }
  // Temporary files of a rewrite that a kill interrupted.
  for (const std::string& folder : {store, fs::path(core::userConfigPath()).parent_path().string()})
    platform::removeStaleTempFiles(folder);
  removeStalePastes(store);

  std::string user = core::detectUser();
  std::string token = core::readToken();
  std::string machine = core::hostname();

  auto updater = std::make_shared<core::updaterState>();
  updater->currentVersion = core::kVersion;
  updater->latestVersion = core::kVersion;

  auto tool = std::make_shared<core::Tool>();
  tool->machine = machine;
  tool->user = user;
  tool->setToken(token);
  tool->store = store;
  tool->updater = updater;
  tool->recording.setStoreError(storeError);
  tool->saveAudio = !opts.noSaveAudio;
  tool->recognizerLang = "en-US";

  // The spelling dictionary is loaded here (it prints its own line).
  recording::loadDictionary(*tool);

  tool->sessionToken = cli::makeSessionToken();

  // What one feature offers another goes through the tool's hooks: the
  // recording's automatic screenshot is screen capture's, and screen capture
  // asks a running game build through the game bridge.
  tool->hooks.autoScreenshot = capture::autoScreenshot;
  tool->hooks.gameScreenshot = [](core::Tool& t) { return gamebridge::captureGameScreenshot(t, 0); };
  tool->hooks.announceGameScreenshot = gamebridge::emitGameScreenshot;

  auto router = std::make_shared<core::Router>();
  recording::registerRecordingRoutes(*router, *tool);
  archive::registerArchiveRoutes(*router, *tool);
  capture::registerCaptureRoutes(*router, *tool);
  gamebridge::registerGameRoutes(*router, *tool);
  studio::registerStudioRoutes(*router, *tool, web::kStudioHtml);
  update::registerUpdateRoutes(*router, *tool, [tool] { cli::shutdownEverything(*tool); });
  relay::registerRelayRoutes(*router, *tool);
  tools::registerToolRoutes(*router, *tool);
  tools::registerDoctorRoutes(*router, *tool);
  tools::registerTraceRoutes(*router, *tool);
  tools::registerAgentRoutes(*router, *tool);
  core::registerCoreRoutes(*router, *tool, web::kControlHtml);
  // The port is taken here, before anything is announced or set up: when
  // another program holds it, every request (token included) would go to
  // that program. Connections wait in the queue until the server runs.
  auto server = core::bindServer(*router, opts.port);
  if (!server) {
    core::sayErr(core::strf("ERROR: cannot listen on 127.0.0.1:%d: %s", opts.port, server.error().c_str()));
    core::sayErr("  another program (perhaps another copy of this one) holds the port; stop it or start with -port N");
    return 1;
  }

  // The port is ours, so no other copy runs here: sessions a crash left
  // unfiled are filed, and chunks an earlier run left waiting for the hub
  // are queued again.
  recording::resumeRecording(*tool);

  if (!opts.subprocess) {
    core::sayOut("Checking for updates...");
    // The start-up update check and the periodic checker join here.
    update::checkAndApplyOnStartup(*updater, fullArgs);
    update::startUpdateChecker(updater);
  }

  // The workstation bootstrap (assistant tool, then IDE) joins here.
  tools::ensureVantorell();
  tools::ensureMorvaIDE();

  cli::printIdentity(*tool, opts.port);

  relay::startUnreadPoller(*tool);
  std::thread([router, svr = std::shared_ptr<httplib::Server>(std::move(*server)), port = opts.port] {
    core::serve(*svr, port);
  }).detach();

  std::thread([tool] {
    platform::waitTerminationSignal();
    core::sayOut("\nStopping (signal)...");
    cli::shutdownEverything(*tool);
    std::_Exit(0);
  }).detach();

  cli::waitForHealth(opts.port);
  cli::startHeartbeat(*tool, opts.port);

  if (opts.subprocess) {
    core::sayOut(core::strf("READY port=%d token=%s", opts.port, tool->sessionToken.c_str()));
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }

  std::string url = core::strf("http://localhost:%d/ui", opts.port);
  if (cli::openWindow(url)) {
    core::sayOut("Window closed \xE2\x80\x94 finalizing");
    cli::shutdownEverything(*tool);
    return 0;
  }
  // No window to wait for: serve until a signal ends the program.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
