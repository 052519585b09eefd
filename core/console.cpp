#include "core/console.h"

#include <cstdio>

namespace core {

namespace {
void emit(std::FILE* f, const std::string& line) {
  std::string text = line + "\n";
  // One call per line: stdio locks the stream for the whole write.
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
}  // namespace

void sayOut(const std::string& line) { emit(stdout, line); }
void sayErr(const std::string& line) { emit(stderr, line); }

}  // namespace core
