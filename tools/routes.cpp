#include "tools/routes.h"

#include "tools/identity.h"
#include "tools/upload.h"

namespace tools {

void registerToolRoutes(core::Router& router, core::Tool& tool) {
  core::Tool* t = &tool;
  router.add("/identity", [t](core::Request& r) { identityHandler(*t, r); });
  // Uploads of any size stream through; the body is read by the handler.
  router.add("/upload", [t](core::Request& r) { uploadHandler(*t, r); },
             {.maxBody = core::kNoBodyLimit, .streamed = true});
}

}  // namespace tools
