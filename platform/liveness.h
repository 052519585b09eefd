// Whether a process of this machine still runs, by its process id.
#pragma once

#include <cstdint>

namespace platform {

// True when a process with this id exists (also one that belongs to another
// user). Ids of 0 or below, or beyond the system's range, are never alive.
bool processAlive(int64_t pid);

// This program's own process id.
int64_t currentProcessID();

}  // namespace platform
