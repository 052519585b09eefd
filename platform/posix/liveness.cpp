#include "platform/liveness.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace platform {

bool processAlive(int64_t pid) {
  // A larger id would wrap around in pid_t and name another process.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 checks without sending anything; EPERM still means it exists.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

int64_t currentProcessID() { return ::getpid(); }

}  // namespace platform
