/*
 * Runs repair commands through runCommand, turning a failure to start or a non-zero exit code into
 * an error holding the command's output.
 */
#include "platform/repairs.h"

#include "platform/process.h"

namespace platform {

namespace {
std::string trimmed(std::string s) {
  const char* ws = " \t\r\n";
  // On an all-whitespace string both finds miss and the string ends empty; "  ok\n" becomes "ok".
  s.erase(s.find_last_not_of(ws) + 1);
  s.erase(0, s.find_first_not_of(ws));
  return s;
}
}  // namespace

// Any failure of the flush is ignored.
void flushDNSCache() { (void)runCommand(ipconfigFlushArgs()); }

std::expected<std::string, std::string> installFFmpeg() {
  auto run = runCommand(wingetFFmpegArgs());
  if (!run) return std::unexpected(run.error());
  if (run->exitCode != 0) return std::unexpected(trimmed(run->output));
  return "ffmpeg installed via winget";
}

std::expected<void, std::string> removeStaleHostsElevated(const std::string& hostsPath) {
  auto run = runCommand(elevatedHostsCleanupArgs(hostsPath));
  if (!run) return std::unexpected(run.error());
  if (run->exitCode != 0) return std::unexpected(run->output);
  return {};
}

}  // namespace platform
