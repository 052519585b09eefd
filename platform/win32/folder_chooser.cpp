#include "platform/folder_chooser.h"

#include "platform/process.h"

namespace platform {

// Only the macOS script runner's chooser is used; on Windows it is normally
// missing, so the chooser fails (the callers answer "cancelled") and the
// folder is set in the configuration file instead.
std::expected<std::string, std::string> chooseFolder(const std::string& prompt) {
  std::vector<std::string> args = osascriptFolderChooserArgs(prompt);
  if (lookPath(args[0]).empty()) return std::unexpected(args[0] + " not found");
  auto run = runCommand(args, {}, /*mergeStderr=*/false);
  if (!run) return std::unexpected(run.error());
  if (run->exitCode != 0) return std::unexpected(args[0] + " exited with status " + std::to_string(run->exitCode));
  return run->output;
}

}  // namespace platform
