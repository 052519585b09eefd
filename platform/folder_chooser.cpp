/*
 * Builds the chooser command for this system, runs it with its error output going to the terminal,
 * and returns what it printed; a missing program or a non-zero exit becomes an error text.
 */
#include "platform/folder_chooser.h"

#include "platform/process.h"
#include "platform/system.h"

namespace platform {

// Either way a non-zero exit means the user cancelled.
std::expected<std::string, std::string> chooseFolder(const std::string& prompt) {
  std::vector<std::string> args = folderChooserArgs(osName(), prompt);
  if (lookPath(args[0]).empty()) return std::unexpected(args[0] + " not found");
  auto run = runCommand(args, {.stderrMode = StderrMode::inherit});
  if (!run) return std::unexpected(run.error());
  if (run->exitCode != 0) return std::unexpected(args[0] + " exited with status " + std::to_string(run->exitCode));
  return run->output;
}

}  // namespace platform
