#include "platform/liveness.h"

#include <windows.h>

namespace platform {

bool processAlive(int64_t pid) {
  // Process ids are 32-bit here; a larger one would wrap and name another.
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) {
    // It exists but belongs to someone we may not ask.
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  // An ended process whose object is still held by someone has an exit code:
  // STILL_ACTIVE (259) as a real exit code is told apart by waiting.
  if (alive) alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

int64_t currentProcessID() { return static_cast<int64_t>(GetCurrentProcessId()); }

}  // namespace platform
