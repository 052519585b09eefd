// Screenshots: the endpoints that take them (one window, the desktop, all
// windows, a pasted image, a described picture) and the automatic screenshot
// after a transcribed chunk. A running game build is asked first.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/server.h"
#include "core/tool.h"

namespace capture {

// The automatic screenshot of a chunk: waits 3 seconds, then, while the same
// session still runs, files the game's screenshot (through the tool's game
// hooks, when wired) or every window's picture.
void autoScreenshot(core::Tool& tool, const std::string& sessionID, int64_t chunk);

// "category" and "project" of a described picture's title; empty when none applies.
struct TitleTags {
  std::string category, project;
};
TitleTags titleTags(const std::string& title);

// The tags a described picture carries besides the title's: the editor
// snapshot file, looked for under `workDir` and then `profileDir`.
void addSnapshotTags(core::Json& tags, const std::string& workDir, const std::string& profileDir);

// "/screenshots", "/screenshots/single", "/screenshots/multi", "/screenshots/describe".
void registerScreenshotRoutes(core::Router& router, core::Tool& tool);

// Every route of screen capture.
void registerCaptureRoutes(core::Router& router, core::Tool& tool);

}  // namespace capture
