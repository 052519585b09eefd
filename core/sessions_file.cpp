/*
 * Keeps the session archive file and the per-session chunk folders under one store folder. Writers
 * (appendSessionLine, rewriteSessionsFile) take gArchiveMu and bump gArchiveGeneration.
 * dailyCostUSD folds that generation into its cache key along with the file's size and time.
 * Readers read the file without the lock and skip lines that do not parse. Lookups by id first
 * search the text for a needle and parse only the lines that contain it.
 */
#include "core/sessions_file.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/paths.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace core {

namespace {
// Orders appends against whole-file rewrites, so a rewrite reads and replaces the file with no
// append slipping in between.
std::mutex gArchiveMu;
// Bumped by every write of this program, so readers that keep what they
// computed from the file know it changed.
std::atomic<uint64_t> gArchiveGeneration{0};
std::atomic<uint64_t> gArchiveRewrites{0};
}

uint64_t sessionsFileRewrites() { return gArchiveRewrites.load(); }

std::string chunksRoot(const std::string& store) { return (std::filesystem::path(store) / "chunks").string(); }

std::expected<std::string, std::string> sessionChunkDir(const std::string& store, const std::string& sessionID) {
  return childPath(chunksRoot(store), sessionID);
}

std::string sessionsFilePath(const std::string& store) {
  return (std::filesystem::path(store) / "sessions.jsonl").string();
}

std::expected<void, std::string> appendSessionLine(const std::string& store, const std::string& line) {
  std::lock_guard lock(gArchiveMu);
  auto written = platform::appendFile(sessionsFilePath(store), line + "\n", 0644);
  // The generation moves whether or not the write succeeded; the only cost of a failed write is
  // one needless recompute of the cached cost.
  ++gArchiveGeneration;
  return written;
}

std::vector<std::pair<std::string, std::string>> sessionChunkDirs(const std::string& store) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  // Any error opening or stepping through the folder ends the listing with what was gathered so
  // far, so a store with no chunks folder gives an empty list.
  for (std::filesystem::directory_iterator it(chunksRoot(store), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // Links are skipped even when they point at a folder, and an entry whose status cannot be read
    // is skipped as well.
    if (it->is_symlink(tec) || !it->is_directory(tec)) continue;
    std::string id = it->path().filename().string();
    // Names that sessionChunkDir refuses are left out, so every returned id comes with its folder.
    if (auto dir = sessionChunkDir(store, id)) out.emplace_back(std::move(id), std::move(*dir));
  }
  return out;
}

std::expected<void, std::string> rewriteSessionsFile(
    const std::string& store, const std::function<std::string(const std::string& old)>& filter) {
  // `filter` runs while gArchiveMu is held, so it must not append to or rewrite the archive
  // itself: the mutex is not recursive.
  std::lock_guard lock(gArchiveMu);
  std::string path = sessionsFilePath(store);
  auto old = platform::readFile(path);
  // A failed read leaves the file untouched: filter is not called and neither counter moves.
  if (!old) return std::unexpected(old.error());
  auto written = platform::writeFileAtomic(path, filter(*old), 0644);
  ++gArchiveGeneration;
  ++gArchiveRewrites;
  return written;
}

std::expected<std::vector<Json>, std::string> readSessionRecords(const std::string& store) {
  auto text = platform::readFile(sessionsFilePath(store));
  if (!text) return std::unexpected(text.error());
  std::vector<Json> out;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    // Lines are trimmed before parsing, so a trailing carriage return or surrounding spaces do not
    // make a record malformed.
    std::string line = trim(std::string_view(*text).substr(start, end - start));
    // Stepping past the line feed also ends the loop after a final line that has none, since start
    // becomes size + 1.
    start = end + 1;
    if (line.empty()) continue;
    auto v = parseJSON(line);
    // Lines that parse to something other than an object (an array, a number) are dropped without
    // an error, like unparsable ones.
    if (v && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

std::expected<Json, std::string> findSessionByID(const std::string& store, const std::string& id) {
  auto records = readSessionRecords(store);
  if (!records) return std::unexpected("failed to read sessions: " + records.error());
  for (auto& rec : *records)
    if (jsonString(rec, "session_id") == id) return std::move(rec);
  return std::unexpected("session not found: " + id);
}

namespace {

// Calls `each` with every parsed record whose line contains `needle`; lines
// without it are skipped unparsed (an id beginning with a prefix contains it).
template <class F>
void forRecordsContaining(const std::string& text, const std::string& needle, F each) {
  // After each match the search resumes at the end of that line, so a line holding the needle
  // twice is parsed only once.
  for (size_t at = text.find(needle); at != std::string::npos;) {
    // Searching backward from the match finds the line feed before it; finding none means the
    // match is on the first line.
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (auto v = parseJSON(std::string_view(text).substr(start, end - start)); v && v->is_object()) each(*v);
    at = text.find(needle, end);
  }
}

// Today's cost, kept until the day, the file or this program's writes change it.
struct CostCache {
  // The "s-" date prefix the sum was computed for; a new local day changes it and so invalidates
  // the cache.
  std::string day;
  uint64_t generation = 0;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type mtime{};
  double sum = 0;
  bool valid = false;
};
std::mutex gCostMu;
CostCache gCost;

}  // namespace

std::set<std::string> archivedSessionIDs(const std::string& store, const std::string& prefix) {
  std::set<std::string> ids;
  auto text = platform::readFile(sessionsFilePath(store));
  if (!text) return ids;
  // The prefix may also occur in other fields, so only records whose own session_id begins with it
  // are kept.
  forRecordsContaining(*text, prefix, [&](const Json& rec) {
    std::string id = jsonString(rec, "session_id");
    if (startsWith(id, prefix)) ids.insert(id);
  });
  return ids;
}

double dailyCostUSD(const std::string& store) {
  // Today is the local calendar date; tm_year counts from 1900 and tm_mon from 0, hence the
  // additions.
  platform::LocalTime lt = platform::localTime(Clock::to_time_t(Clock::now()));
  const std::string prefix = strf("s-%04d-%02d-%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday);
  const std::string path = sessionsFilePath(store);
  std::error_code ec;
  CostCache key;
  key.day = prefix;
  // The generation is read before the file is, so a write that lands during the read changes the
  // key, and the next call sums again instead of keeping a stale total.
  key.generation = gArchiveGeneration.load();
  key.size = std::filesystem::file_size(path, ec);
  if (ec) key.size = 0;
  // Size and time catch writes made by other processes, which do not move the generation. A
  // missing file gives size 0 and a sum of 0, and that result is cached too.
  key.mtime = std::filesystem::last_write_time(path, ec);
  {
    std::lock_guard lock(gCostMu);
    if (gCost.valid && gCost.day == key.day && gCost.generation == key.generation && gCost.size == key.size &&
        gCost.mtime == key.mtime)
      return gCost.sum;
  }
  double sum = 0;
  if (auto text = platform::readFile(path)) {
    // The needle opens with a quote, so the prefix must start a JSON string value; the id check
    // below then rejects matches in other fields.
    forRecordsContaining(*text, "\"" + prefix, [&](const Json& rec) {
      if (!startsWith(jsonString(rec, "session_id"), prefix)) return;
      auto it = rec.find("elevenlabs_cost_usd");
      // Costs that are absent or not numbers add nothing to the sum.
      if (it != rec.end() && it->is_number()) sum += it->get<double>();
    });
  }
  key.sum = sum;
  key.valid = true;
  // The lock is not held while the file is read, so callers racing here may each compute a sum;
  // whichever stores last wins.
  std::lock_guard lock(gCostMu);
  gCost = key;
  return sum;
}

}  // namespace core
