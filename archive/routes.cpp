#include "archive/routes.h"

namespace archive {

void registerArchiveRoutes(core::Router&, core::Tool&) {}

}  // namespace archive
