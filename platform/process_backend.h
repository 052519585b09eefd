// The few system calls behind the shared process code (process_common.cpp)
// that each backend (posix/process.cpp, win32/process.cpp) provides.
#pragma once

#include <memory>
#include <string>

#include "platform/process.h"

namespace platform::detail {

// Why `dir` cannot be a child's working folder ("no such file or directory",
// "not a directory", ...), or empty when it can.
std::string workDirProblem(const std::string& dir);

// Lets a started child run on without anyone waiting for it; whatever the
// system needs to collect its end happens in the background.
void letRun(std::unique_ptr<Process> child);

}  // namespace platform::detail
