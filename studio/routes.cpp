/*
 * Binds each studio path on the local server to its handler. Every lambda captures only a pointer
 * to the tool, so the tool must outlive the router. The "/ide" lambda keeps its own copy of the
 * page text. Routes that take saved files, relayed model requests or tool-runner writes get the
 * larger body limit, and the image paste route gets its own limit and streamed reading.
 */
#include "studio/routes.h"

#include "studio/relay.h"
#include "studio/repos.h"
#include "studio/utilities.h"

namespace studio {

namespace {
// Files saved from the editor, relayed model requests (with pictures in
// them) and files written by the tool runner are larger than JSON requests.
constexpr size_t kLargeBodyLimit = 64u << 20;
// Upper bound for a pasted image; its body is read part by part rather than held whole.
constexpr size_t kPasteBodyLimit = 32u << 20;
}  // namespace

void registerStudioRoutes(core::Router& router, core::Tool& tool, const std::string& studioPage) {
  // A pointer rather than a reference, so that each lambda copies the same address.
  core::Tool* t = &tool;
  // Shared by the routes that accept bodies above the default limit.
  const core::RouteOptions large{.maxBody = kLargeBodyLimit};
  router.add("/ide", [t, studioPage](core::Request& r) { studioPageHandler(*t, r, studioPage); });

  router.add("/api/ide/team", [t](core::Request& r) { teamHandler(*t, r); });
  router.add("/api/ide/repos", [t](core::Request& r) { reposHandler(*t, r); });
  router.add("/api/ide/files", [t](core::Request& r) { filesHandler(*t, r); });
  // Editor saves go through this route, so it takes large bodies.
  router.add("/api/ide/file", [t](core::Request& r) { fileHandler(*t, r); }, large);
  router.add("/api/ide/git/status", [t](core::Request& r) { gitStatusHandler(*t, r); });
  router.add("/api/ide/git/diff", [t](core::Request& r) { gitDiffHandler(*t, r); });
  router.add("/api/ide/git/changed", [t](core::Request& r) { gitChangedHandler(*t, r); });
  router.add("/api/ide/git/commit", [t](core::Request& r) { gitCommitHandler(*t, r); });

  router.add("/api/ide/agent/chat", [t](core::Request& r) { agentChatHandler(*t, r); }, large);
  router.add("/api/ide/agent/name", [t](core::Request& r) { agentNameHandler(*t, r); }, large);
  router.add("/api/ide/inference/images/generations", [t](core::Request& r) { imageGenerationHandler(*t, r); },
             large);
  // Reads bodies under the default limit.
  router.add("/api/ide/file/remote", [t](core::Request& r) { remoteFileHandler(*t, r); });

  router.add("/api/ide/token", [t](core::Request& r) { tokenHandler(*t, r); });
  router.add("/api/ide/token-debug", [t](core::Request& r) { tokenDebugHandler(*t, r); });
  router.add("/api/ide/transcripts", [t](core::Request& r) { transcriptsHandler(*t, r); });
  router.add("/api/ide/screenshots", [t](core::Request& r) { screenshotsHandler(*t, r); });
  // The image is written to disk as it arrives.
  router.add("/api/ide/paste-image", [t](core::Request& r) { pasteImageHandler(*t, r); },
             {.maxBody = kPasteBodyLimit, .streamed = true});
  router.add("/api/ide/open", [t](core::Request& r) { openHandler(*t, r); });
  // The "write" tool carries whole file contents in its JSON body, hence the large limit.
  router.add("/api/ide/exec", [t](core::Request& r) { execHandler(*t, r); }, large);
}

}  // namespace studio
