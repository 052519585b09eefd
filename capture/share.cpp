/*
 * Serves window sharing for call clients over four routes: a list of capturable windows with their
 * titles and sizes, a PNG of one window picked by ?window= on each request, and token-checked
 * POSTs that set or clear the shared window's name. That name lives in one ShareState made at
 * registration and held by shared_ptr in the start and stop lambdas, so it lasts as long as the
 * router keeps them.
 */
#include "capture/share.h"

#include <memory>
#include <mutex>

#include "capture/desktop.h"
#include "core/console.h"

using core::Json;

namespace capture {
namespace {

// The shared-window name; lives as long as the server.
struct ShareState {
  // Guards name, since start and stop may run on different request threads at once.
  std::mutex mu;
  std::string name;
};

void handleWindows(core::Request& r) {
  auto caps = captureAllWindows();
  // A failed capture still answers with JSON, carrying the error and an empty list, so a client
  // can always read "windows".
  if (!caps) return core::writeJSON(r, core::jsonMap({{"error", caps.error()}, {"windows", Json::array()}}));
  Json list = Json::array();
  for (const auto& c : *caps) list.push_back(core::jsonMap({{"h", c.H}, {"title", c.Title}, {"w", c.W}}));
  core::writeJSON(r, core::jsonMap({{"windows", std::move(list)}}));
}

void handleFrame(core::Request& r) {
  const std::string window = r.query("window");
  if (window.empty()) return core::httpError(r, 400, "?window= required");
  auto found = captureMatchingWindow(window, platform::PNGUse::LiveFrame);
  if (!found) return core::httpError(r, 500, found.error());
  // The capture worked but no window matched the query.
  if (!*found) return core::httpError(r, 404, "window not found");
  r.res.status = 200;
  // Every frame is a new picture, so no cache should hand back an earlier one.
  r.res.set_header("Cache-Control", "no-cache");
  r.res.set_content(std::move((*found)->PNG), "image/png");
}

void handleStart(core::Tool& tool, ShareState& share, core::Request& r) {
  if (!core::requirePost(r)) return;
  if (!core::requireToken(tool, r)) return;
  const std::string window = r.query("window");
  if (window.empty()) return core::httpError(r, 400, "?window= required");
  {
    std::lock_guard lock(share.mu);
    // A second start overwrites the name and changes nothing else.
    share.name = window;
  }
  core::sayOut("  [screen-share] started sharing: " + window);
  core::writeJSON(r, core::jsonMap({{"ok", true}, {"window", window}}));
}

void handleStop(core::Tool& tool, ShareState& share, core::Request& r) {
  if (!core::requirePost(r)) return;
  if (!core::requireToken(tool, r)) return;
  std::string name;
  {
    std::lock_guard lock(share.mu);
    // Swapping takes the name and leaves the stored one empty; a stop with nothing shared logs an
    // empty name.
    name.swap(share.name);
  }
  core::sayOut("  [screen-share] stopped sharing: " + name);
  core::writeJSON(r, core::jsonMap({{"ok", true}}));
}

}  // namespace

void registerShareRoutes(core::Router& router, core::Tool& tool) {
  auto share = std::make_shared<ShareState>();
  router.add("/call/share/windows", [](core::Request& r) { handleWindows(r); });
  router.add("/call/share/frame", [](core::Request& r) { handleFrame(r); });
  router.add("/call/share/start", [&tool, share](core::Request& r) { handleStart(tool, *share, r); });
  router.add("/call/share/stop", [&tool, share](core::Request& r) { handleStop(tool, *share, r); });
}

}  // namespace capture
