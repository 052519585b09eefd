// The updater's endpoints: "/update/check" and "/update/apply".
#pragma once

#include <functional>

#include "core/server.h"
#include "core/tool.h"

namespace update {

// `beforeExit` runs when an applied update ends the process.
void registerUpdateRoutes(core::Router& router, core::Tool& tool, std::function<void()> beforeExit = {});

}  // namespace update
