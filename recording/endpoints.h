// The recording feature's HTTP handlers.
#pragma once

#include <cstddef>
#include <cstdio>
#include <expected>
#include <string>

#include "core/server.h"
#include "core/tool.h"

namespace recording {

void sessionsStartHandler(core::Tool& tool, core::Request& r);
void sessionsStopHandler(core::Tool& tool, core::Request& r);
// GET "/sessions/live": the running session and its live transcript list,
// so that a page loaded mid-session shows what was said so far.
void sessionsLiveHandler(core::Tool& tool, core::Request& r);
void transcribeTextHandler(core::Tool& tool, core::Request& r);
void dictionaryHandler(core::Tool& tool, core::Request& r);
void audioChunkHandler(core::Tool& tool, core::Request& r);
void retranscribeHandler(core::Tool& tool, core::Request& r);
void settingsHandler(core::Tool& tool, core::Request& r);

// The part of an uploaded form that stays in memory; the rest of a large
// upload goes to an anonymous temporary file.
inline constexpr size_t kFormMemoryBytes = 12582912;  // 12 MiB
// The largest "/audio/chunk" request body.
inline constexpr size_t kAudioChunkBodyLimit = 64u << 20;

// Bytes of one form part: held in memory while the form's shared budget
// lasts, then continued in an anonymous temporary file that disappears when
// the part is dropped.
class SpilledPart {
 public:
  SpilledPart() = default;
  SpilledPart(const SpilledPart&) = delete;
  SpilledPart& operator=(const SpilledPart&) = delete;
  SpilledPart(SpilledPart&& o) noexcept;
  ~SpilledPart();

  // Appends bytes, taking from `budget` what stays in memory.
  std::expected<void, std::string> append(const char* data, size_t n, size_t& budget);
  // The whole part.
  std::expected<std::string, std::string> readAll() const;
  size_t size() const { return size_; }
  bool spilled() const { return file_ != nullptr; }

 private:
  std::string mem_;
  std::FILE* file_ = nullptr;
  size_t size_ = 0;
};

}  // namespace recording
