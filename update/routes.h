// The updater's endpoints: "/update/check" and "/update/apply".
#pragma once

#include "core/server.h"
#include "core/tool.h"

namespace update {

void registerUpdateRoutes(core::Router& router, core::Tool& tool);

}  // namespace update
