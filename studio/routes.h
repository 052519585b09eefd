// The studio's routes on the local server.
#pragma once

#include <string>

#include "core/server.h"
#include "core/tool.h"

namespace studio {

// Registers "/ide" (serving `studioPage` with its markers filled in) and
// every "/api/ide/" endpoint.
void registerStudioRoutes(core::Router& router, core::Tool& tool, const std::string& studioPage);

}  // namespace studio
