// The workstation tools' routes.
#pragma once

#include "core/server.h"
#include "core/tool.h"

namespace tools {

void registerToolRoutes(core::Router& router, core::Tool& tool);

}  // namespace tools
