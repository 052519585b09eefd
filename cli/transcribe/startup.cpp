/*
 * Holds the start-up and shutdown steps main() calls one by one: the session token, the banner and
 * identity lines, a wait for the local server, a one-shot hub heartbeat, showing the control page
 * in a window or browser, and the final stop of recording. Only the heartbeat runs on its own
 * detached thread; the rest run on the caller's thread.
 */
#include "cli/transcribe/startup.h"

#include <chrono>
#include <thread>

#include "core/console.h"
#include "core/hub.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/http_client.h"
#include "platform/system.h"
#include "recording/sessions.h"

namespace cli {

std::string makeSessionToken() {
  auto bytes = platform::randomBytes(16);
  // Without random bytes no token can be made, so the whole program exits with status 1.
  if (!bytes) {
    core::sayErr("ERROR: " + bytes.error());
    std::exit(1);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high nibble first: 0xA7 gives "a7", so 16 bytes give 32
  // characters.
  for (unsigned char b : *bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

void printBanner() {
  std::string rule;
  for (int i = 0; i < 30; ++i) rule += "\xE2\x94\x81";  // U+2501
  core::sayOut(std::string(core::kProductName) + " v" + core::kVersion + "\n" + rule);
}

void printIdentity(const core::Tool& tool, int port) {
  core::sayOut("Store:    " + tool.store + "\n" +
               "Machine:  " + tool.machine + "\n" +
               "User:     " + tool.user + "\n" +
               core::strf("Server:   http://localhost:%d/ui\n", port) +
               "State:    IDLE \xE2\x80\x94 click Start in the UI to begin a session\n"
               "\n" +
               core::strf("IDE:      http://localhost:%d/ide", port));
}

void waitForHealth(int port) {
  // Returns at the first successful request; after 40 failures it returns anyway, with no sign of
  // failure. Each attempt sleeps 100 ms and may wait up to 300 ms more, so the whole wait is at
  // most about 16 seconds.
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::HttpRequest req;
    req.url = core::strf("http://localhost:%d/health", port);
    req.timeoutMs = 300;
    if (platform::httpDo(req)) return;
  }
}

void startHeartbeat(const core::Tool& tool, int port) {
  // Copied so that the detached thread holds no reference to the tool.
  std::string machine = tool.machine, user = tool.user;
  std::thread([machine, user, port] {
    core::Json body = core::Json::object();
    body["machine"] = machine;
    body["user"] = user;
    body["version"] = core::kVersion;
    body["port"] = port;
    body["os"] = platform::osName();
    body["arch"] = platform::archName();
    body["started_at"] = core::rfc3339(core::Clock::now());
    auto res = core::postJSON(core::hubURL("/api/v1/tool-heartbeat"), "", core::toJSON(body), 5000);
    // The hub is asked once; a failure is only printed and nothing retries it.
    if (res) {
      core::sayOut(core::strf("[heartbeat] reported v%s on %s/%s to hub (%d)", core::kVersion, machine.c_str(),
                              user.c_str(), res->status));
    } else {
      core::sayOut("[heartbeat] failed: " + res.error() + " (hub may be down \xE2\x80\x94 non-blocking)");
    }
  }).detach();
}

bool openWindow(const std::string& url) {
  bool shown = false;
  try {
    shown = platform::runEmbeddedWindow(core::kProductName, 1000, 760, url);
    // On Windows a missing embedded window is reported as a missing WebView2 Runtime before the
    // browser fallback.
    if (!shown && platform::osName() == "windows") {
      core::sayOut("[window] WebView2 Runtime not installed \xE2\x80\x94 install from:");
      core::sayOut("          https://developer.microsoft.com/microsoft-edge/webview2/");
      core::sayOut("[window] falling back to default browser");
      platform::openWithDefaultApp(url);
    } else if (!shown) {
      // No embedded window on this system: the browser shows the page.
      core::sayOut("[window] opening " + url + " in the default browser");
      platform::openWithDefaultApp(url);
    }
  } catch (const std::exception& e) {
    core::sayOut(std::string("[window] WebView2 failed (") + e.what() +
                 ") \xE2\x80\x94 falling back to default browser");
    platform::openWithDefaultApp(url);
    shown = false;
  }
  return shown;
}

void shutdownEverything(core::Tool& tool) {
  // Stops a running session (its record is written and sent), then lets the
  // hub requests under way finish. A normal stop loses nothing: chunks not
  // yet transcribed stay queued on disk for the next start.
  if (!recording::shutdownRecording(tool, std::chrono::seconds(10)))
    core::sayErr("[shutdown] hub requests still running at exit; unsent chunks are sent at the next start");
}

}  // namespace cli
