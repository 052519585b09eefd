// Reading a running program's figures from /proc (Linux), for the benchmarks.
#pragma once

#include <fstream>
#include <string>

namespace testsupport {

// One field of /proc/PID/status in kB (or a count), or -1.
inline long procStatusField(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

}  // namespace testsupport
