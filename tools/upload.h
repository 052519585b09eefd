// "/upload": a file shared with the team, passed to the hub's upload endpoint
// while it arrives, never held whole or stored.
#pragma once

#include "core/server.h"
#include "core/tool.h"

namespace tools {

void uploadHandler(core::Tool& tool, core::Request& r);

}  // namespace tools
