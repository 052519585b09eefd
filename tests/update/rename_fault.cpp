// Preloaded into the program under test: renaming a file whose name ends in
// the value of MORVA_FAIL_RENAME_SUFFIX fails with "permission denied", the
// way a file held open by another program fails on some systems.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

extern "C" int rename(const char* from, const char* to) {
  const char* suffix = std::getenv("MORVA_FAIL_RENAME_SUFFIX");
  if (suffix && *suffix) {
    size_t n = std::strlen(from), m = std::strlen(suffix);
    if (n >= m && std::strcmp(from + n - m, suffix) == 0) {
      errno = EACCES;
      return -1;
    }
  }
  using RenameFn = int (*)(const char*, const char*);
  static RenameFn real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}
