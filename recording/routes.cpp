#include "recording/routes.h"

namespace recording {

void registerRecordingRoutes(core::Router&, core::Tool&) {}

}  // namespace recording
