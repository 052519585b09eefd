#include "platform/repairs.h"

#include "platform/process.h"

namespace platform {

void flushDNSCache() { (void)runCommand(resolvectlFlushArgs()); }

std::expected<std::string, std::string> installFFmpeg() {
  // No installer is run here: the distribution's package manager needs root
  // and differs between systems, so the reply says what to run.
  return std::unexpected("no installer on this system: install ffmpeg with the package manager (sudo apt-get install ffmpeg)");
}

std::expected<void, std::string> removeStaleHostsElevated(const std::string& hostsPath) {
  return std::unexpected("no elevation on this system: as root, remove the lines that start with a 100.x.y.z address from " +
                         hostsPath);
}

}  // namespace platform
