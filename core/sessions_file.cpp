#include "core/sessions_file.h"

#include <filesystem>
#include <mutex>

#include "core/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace core {

namespace {
std::mutex gArchiveMu;
}

std::string sessionsFilePath(const std::string& store) {
  return (std::filesystem::path(store) / "sessions.jsonl").string();
}

std::expected<void, std::string> appendSessionLine(const std::string& store, const std::string& line) {
  std::lock_guard lock(gArchiveMu);
  return platform::appendFile(sessionsFilePath(store), line + "\n", 0644);
}

std::expected<void, std::string> rewriteSessionsFile(
    const std::string& store, const std::function<std::string(const std::string& old)>& filter) {
  std::lock_guard lock(gArchiveMu);
  std::string path = sessionsFilePath(store);
  auto old = platform::readFile(path);
  if (!old) return std::unexpected(old.error());
  return platform::writeFileAtomic(path, filter(*old), 0644);
}

std::expected<std::vector<Json>, std::string> readSessionRecords(const std::string& store) {
  auto text = platform::readFile(sessionsFilePath(store));
  if (!text) return std::unexpected(text.error());
  std::vector<Json> out;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = trim(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    auto v = parseJSON(line);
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

double dailyCostUSD(const std::string& store) {
  auto records = readSessionRecords(store);
  if (!records) return 0;
  platform::LocalTime lt = platform::localTime(Clock::to_time_t(Clock::now()));
  std::string prefix = strf("s-%04d-%02d-%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday);
  double sum = 0;
  for (const auto& rec : *records) {
    if (!startsWith(jsonString(rec, "session_id"), prefix)) continue;
    auto it = rec.find("elevenlabs_cost_usd");
    if (it != rec.end() && it->is_number()) sum += it->get<double>();
  }
  return sum;
}

}  // namespace core
