// Window sharing for call clients that cannot capture the screen themselves:
// the list of windows that can be shared, a fresh picture of one on every
// request, and the name of the window being shared (for console lines).
#pragma once

#include "core/server.h"
#include "core/tool.h"

namespace capture {

// "/call/share/windows", "/call/share/frame", "/call/share/start", "/call/share/stop".
void registerShareRoutes(core::Router& router, core::Tool& tool);

}  // namespace capture
