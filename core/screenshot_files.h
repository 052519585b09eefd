// Where screenshot files are filed: the running session as a screenshot
// sees it, the session's screenshot folder, the file written there and its
// local address. Screen capture and the game bridge both file this way.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/tool.h"

namespace core {

inline constexpr const char* kNoSession = "no-session";

// The running session as a screenshot sees it: its id ("no-session" when
// none runs) and its chunk counter (0 when none runs).
struct SessionName {
  std::string name = kNoSession;
  int64_t chunks = 0;
  bool running = false;
};
SessionName currentSession(Tool& tool);

// The store's own "config.json" (the screenshot folder setting lives there).
std::string storeConfigFile(const std::string& store);

// The screenshot folder of a session: `screenshotPath` of the store's
// "config.json" joined with the session name when that folder exists, else
// store/chunks/<session>/screenshots. The session name must be a plain name.
std::expected<std::string, std::string> screenshotDir(const std::string& store, const std::string& session);
// Automatic screenshots always go beside the session's audio chunks.
std::expected<std::string, std::string> autoScreenshotDir(const std::string& store, const std::string& session);
// Creates the folder and its parents with mode 0755.
void makeFolder(const std::string& dir);

// "/screenshots/file?path=" + the escaped path.
std::string localFileURL(const std::string& path);

// Writes a screenshot file with mode 0644 into `dir` (created first). The
// name is one of ours but carries a window title, so it is checked as one
// path component. Returns the full path.
std::expected<std::string, std::string> writeShot(const std::string& dir, const std::string& fileName,
                                                  const std::string& bytes);

// Seconds since the Unix epoch with millisecond resolution.
double nowTimestamp();

}  // namespace core
