/*
 * Registers the updater's two routes. The check route starts checkOnce on a detached thread and
 * answers at once. The apply route needs a POST, a valid token and a ready update, and then
 * schedules the exit through applyAndExit.
 */
#include "update/routes.h"

#include <thread>

#include "update/updater.h"

namespace update {

void registerUpdateRoutes(core::Router& router, core::Tool& tool, std::function<void()> beforeExit) {
  router.add("/update/check", [&tool](core::Request& r) {
    if (!core::requireToken(tool, r)) return;
    std::thread([st = tool.updater] {
      if (st) checkOnce(*st);
    }).detach();
    core::writeJSON(r, core::jsonMap({{"checking", true}}));
  });
  router.add("/update/apply", [&tool, beforeExit](core::Request& r) {
    if (!core::requirePost(r)) return;
    if (!core::requireToken(tool, r)) return;
    if (!tool.updater) return core::writeJSON(r, core::errorJSON("no update ready"));
    if (auto ok = applyAndExit(*tool.updater, beforeExit); !ok) return core::writeJSON(r, core::errorJSON(ok.error()));
    core::writeJSON(r, core::jsonMap({{"applied", true}, {"exiting", true}}));
  });
}

}  // namespace update
