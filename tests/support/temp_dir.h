// A fresh folder under /tmp, removed with everything in it at the end of the test.
#pragma once

#include <string>

namespace testsupport {

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path;
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// A path written with "/" in the system's own form ("\\" on Windows), as the
// program builds paths.
std::string native(const std::string& path);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

}  // namespace testsupport
