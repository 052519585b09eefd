// The machine's process table (/proc), for black-box tests that check that
// the program leaves no process behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Ids of the running processes whose command line holds `text` (zombies have
// none and are not counted: they no longer run).
inline std::vector<int> processesWith(const std::string& text) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Waits (generously) until no process holds `text`; true when none is left.
inline bool noProcessLeftWith(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!processesWith(text).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Six random digits, to tell this test's processes from everyone else's.
inline std::string randomDigits() {
  std::random_device rd;
  return std::to_string(100000 + rd() % 900000);
}

}  // namespace testsupport
