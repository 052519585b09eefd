// The recording feature's entry points for start-up, shutdown and the server.
#pragma once

#include <expected>
#include <string>

#include "core/json.h"
#include "core/server.h"
#include "core/tool.h"

namespace recording {

// Registers the recording routes ("/sessions/start", "/sessions/stop",
// "/transcribe/text", "/dictionary", "/audio/chunk", "/sessions/retranscribe",
// "/settings").
void registerRecordingRoutes(core::Router& router, core::Tool& tool);

}  // namespace recording
