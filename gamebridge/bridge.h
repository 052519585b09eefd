// The bridge to a running game build's local agent interface: finding it on
// its ports, its screenshots, and the actions the studio's assistant sends.
// No state is kept: every call finds the port anew.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/server.h"
#include "core/tool.h"

namespace gamebridge {

inline constexpr int kFirstPort = 4328;
inline constexpr int kLastPort = 4337;

// The ports in the order they are probed: the preferred one first when it
// lies in the range, then the others ascending.
std::vector<int> portCandidates(int preferred);

// The port of a running build, or the "no game API found" error.
std::expected<int, std::string> gameAPIPort(int preferred);

struct GameHealth {
  bool up = false;                  // GET /health answered 200 within 2 s
  std::optional<core::Json> object;  // its reply, when that is a JSON object
};
GameHealth gameAPIHealth(int port);

struct GameReply {
  std::string body;
  int status = 0;
};
// One request to the game (30 s). A transport error is the error.
std::expected<GameReply, std::string> gameAPIGet(int port, const std::string& path);
// POSTs `body` as JSON; with no body, nothing and no content type is sent.
std::expected<GameReply, std::string> gameAPIPost(int port, const std::string& path,
                                                  const std::optional<core::Json>& body);

// Copies the PNG the game wrote into the running session's screenshot folder
// as "game-<unix ms>.png"; returns the copy's path.
std::expected<std::string, std::string> ingestGameScreenshot(core::Tool& tool, const std::string& gamePath);

// Asks the game for a screenshot and files it; the record, or the error.
std::expected<core::Json, std::string> captureGameScreenshot(core::Tool& tool, int preferred);

// Completes a game record (title, chunk_id, note, size, timestamp, auto),
// announces it as a "screenshot" event, prints its line, and returns it.
core::Json emitGameScreenshot(core::Tool& tool, core::Json record, int64_t chunk, const std::string& note);

using ActionArgs = std::map<std::string, core::Json>;
// Runs one action ("screenshot", "health", "click", ...) against the build.
std::expected<core::Json, std::string> handleGameAction(core::Tool& tool, const std::string& action, int preferred,
                                                        const ActionArgs& args);

// "/screenshots/game", "/api/ide/game/screenshot" and "/api/ide/game".
void registerGameRoutes(core::Router& router, core::Tool& tool);

}  // namespace gamebridge
