// Assistant traces and the timeline: the coding assistant's prompt history and
// session files (read only, from ".claude" in the home folder), and the live
// transcript merged with recent prompts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/server.h"
#include "core/tool.h"

namespace tools {

// One line of "history.jsonl".
struct traceEntry {
  std::string Display;
  int64_t Timestamp = 0;  // milliseconds since the Unix epoch
  std::string Project;
  std::string SessionID;
};

// One file of ".claude/sessions".
struct sessionInfo {
  int64_t PID = 0;
  std::string SessionID;
  std::string Cwd;
  int64_t StartedAt = 0;  // milliseconds since the Unix epoch
  std::string Kind;
  std::string Name;
};

// A standard duration ("90m", "1h30m", "1.5h", "300ms"), as the Go grammar
// has it; nullopt when the text is not one (or is out of range).
std::optional<std::chrono::nanoseconds> parseStandardDuration(std::string_view text);

// How far back to look: a standard duration, else "Nd" days or "Nw" weeks,
// else one hour. Lower-cased and trimmed first.
std::chrono::nanoseconds parseDuration(std::string_view text);

// The longest history line (with its line end) that is read.
inline constexpr size_t kHistoryLineLimit = 1u << 20;

// Calls `line` for each line of the file, in order, without its line end (a
// trailing carriage return is dropped too). A line that does not fit into
// kHistoryLineLimit bytes with its line end ends the reading. The error
// (when the file cannot be opened) reads like "open PATH: no such file or directory".
std::expected<void, std::string> forEachLine(const std::string& path,
                                             const std::function<void(std::string_view)>& line);

// Decodes one history line or one session file; nullopt when it is not an
// object (or null) or a known key has a value of the wrong type.
std::optional<traceEntry> decodeTraceEntry(const core::Json& v);
std::optional<sessionInfo> decodeSessionInfo(const core::Json& v);

// The last element of a path, as the assistant's paths are written ("/"
// separated; "." for an empty path).
std::string lastPathElement(std::string_view path);

// The Windows liveness check: the "tasklist" arguments for a process id, and
// whether its output names the id.
std::vector<std::string> tasklistArgs(int64_t pid);
bool tasklistShowsPID(const std::string& output, int64_t pid);

// "/traces", "/agents" and "/timeline".
void registerTraceRoutes(core::Router& router, core::Tool& tool);

}  // namespace tools
