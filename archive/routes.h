// The session archive and meeting notes: their routes.
#pragma once

#include "core/server.h"
#include "core/tool.h"

namespace archive {

// Registers "/sessions", "/sessions/export", "/sessions/delete" and the
// "/notes/..." routes.
void registerArchiveRoutes(core::Router& router, core::Tool& tool);

}  // namespace archive
