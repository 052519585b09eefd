/*
 * Decides where screenshot files go and writes them. currentSession turns the recorder's snapshot
 * into a session name. screenshotDir and autoScreenshotDir check that name with checkPathName
 * before joining it under the store or a configured folder. writeShot checks the file name,
 * creates the folder with makeFolder, and writes the file with mode 0644.
 */
#include "core/screenshot_files.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/identity.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace core {

SessionName currentSession(Tool& tool) {
  SessionName s;
  // The counter keeps the last session's count after it stopped, until the
  // next session starts.
  RecordingSnapshot rec = tool.recording.snapshot(false);
  s.chunks = rec.chunks;
  // Outside a running recording, or when the id is empty, the name stays "no-session" and running
  // stays false, while chunks still carries the counter.
  if (rec.state == RecordingState::recording && !rec.id.empty()) {
    s.name = rec.id;
    s.running = true;
  }
  return s;
}

std::string storeConfigFile(const std::string& store) { return (fs::path(store) / "config.json").string(); }

std::expected<std::string, std::string> autoScreenshotDir(const std::string& store, const std::string& session) {
  if (auto ok = checkPathName(session); !ok) return std::unexpected("session name: " + ok.error());
  return (fs::path(store) / "chunks" / session / "screenshots").string();
}

std::expected<std::string, std::string> screenshotDir(const std::string& store, const std::string& session) {
  if (auto ok = checkPathName(session); !ok) return std::unexpected("session name: " + ok.error());
  std::string configured = readConfigKey(storeConfigFile(store), "screenshotPath");
  std::error_code ec;
  // The configured folder must already exist; an error from exists counts as absent and falls back
  // to the store.
  if (!configured.empty() && fs::exists(configured, ec)) return (fs::path(configured) / session).string();
  return autoScreenshotDir(store, session);
}

void makeFolder(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  // Every folder created here gets 0755, parents included.
  std::vector<fs::path> missing;
  // Walks up from dir and collects each missing ancestor. It stops at an empty path or at the
  // root, where a path is its own parent.
  for (fs::path q = p; !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  fs::create_directories(p, ec);
  // Only folders that were missing are changed, so existing ones keep their mode. Errors here are
  // ignored; a failure surfaces when the file write fails.
  for (const auto& q : missing) fs::permissions(q, fs::perms(0755), ec);
}

std::string localFileURL(const std::string& path) { return "/screenshots/file?path=" + queryEscape(path); }

std::expected<std::string, std::string> writeShot(const std::string& dir, const std::string& fileName,
                                                  const std::string& bytes) {
  if (auto ok = checkPathName(fileName); !ok) return std::unexpected(ok.error());
  makeFolder(dir);
  std::string path = (fs::path(dir) / fileName).string();
  if (auto w = platform::writeFile(path, bytes, 0644); !w) return std::unexpected(w.error());
  return path;
}

double nowTimestamp() { return unixSecondsMs(Clock::now()); }

}  // namespace core
