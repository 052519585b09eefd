/*
 * Creates and removes a per-test scratch folder and gives tests small file helpers: paths
 * converted to the system's separators, files read whole in binary, and files written after any
 * missing parent folders are made.
 */
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/system.h"

namespace testsupport {

TempDir::TempDir() {
  // A new folder with a random name, created only when no such folder exists.
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "morva-test-";
    // Each random byte picks a character by c % 36 into kChars; for example, byte 200 gives index
    // 20, which is 'u'.
    for (unsigned char c : platform::randomBytes(6).value_or("000000")) name += kChars[c % 36];
    std::error_code ec;
    // create_directory returns false for a name that is already taken, so a clash moves on to the
    // next attempt instead of sharing another test's folder.
    if (std::filesystem::create_directory(base / name, ec)) {
      path = (base / name).string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

std::string native(const std::string& path) { return std::filesystem::path(path).make_preferred().string(); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << data;
}

}  // namespace testsupport
