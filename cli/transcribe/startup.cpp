#include "cli/transcribe/startup.h"

#include <chrono>
#include <iostream>
#include <thread>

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
  if (!bytes) {
    std::cerr << "ERROR: " << bytes.error() << std::endl;
    std::exit(1);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : *bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

void printBanner() {
  std::string rule;
  for (int i = 0; i < 30; ++i) rule += "\xE2\x94\x81";  // U+2501
  std::cout << core::kProductName << " v" << core::kVersion << "\n" << rule << std::endl;
}

void printIdentity(const core::Tool& tool, int port) {
  std::cout << "Store:    " << tool.store << "\n"
            << "Machine:  " << tool.machine << "\n"
            << "User:     " << tool.user << "\n"
            << "Server:   http://localhost:" << port << "/ui\n"
            << "State:    IDLE \xE2\x80\x94 click Start in the UI to begin a session\n"
            << "\n"
            << "IDE:      http://localhost:" << port << "/ide" << std::endl;
}

void waitForHealth(int port) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::HttpRequest req;
    req.url = core::strf("http://localhost:%d/health", port);
    req.timeoutMs = 300;
    if (platform::httpDo(req)) return;
  }
}

void startHeartbeat(const core::Tool& tool, int port) {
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
    if (res) {
      std::cout << "[heartbeat] reported v" << core::kVersion << " on " << machine << "/" << user << " to hub ("
                << res->status << ")" << std::endl;
    } else {
      std::cout << "[heartbeat] failed: " << res.error() << " (hub may be down \xE2\x80\x94 non-blocking)" << std::endl;
    }
  }).detach();
}

bool openWindow(const std::string& url) {
  bool shown = false;
  try {
    shown = platform::runEmbeddedWindow(core::kProductName, 1000, 760, url);
    if (!shown) {
      std::cout << "[window] WebView2 Runtime not installed \xE2\x80\x94 install from:\n"
                << "          https://developer.microsoft.com/microsoft-edge/webview2/\n"
                << "[window] falling back to default browser" << std::endl;
      platform::openWithDefaultApp(url);
    }
  } catch (const std::exception& e) {
    std::cout << "[window] WebView2 failed (" << e.what() << ") \xE2\x80\x94 falling back to default browser"
              << std::endl;
    platform::openWithDefaultApp(url);
    shown = false;
  }
  return shown;
}

void shutdownEverything(core::Tool& tool) {
  std::string state;
  {
    std::lock_guard lock(tool.stateMu);
    state = tool.state;
  }
  if (state != "recording") return;
  // Writes the session's record (and starts its hub sync) before the end.
  (void)recording::stopSession(tool);
}

}  // namespace cli
