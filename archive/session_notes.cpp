/*
 * Keeps per-session titles and notes in a JSON side file in the store folder. keepNotes and
 * forgetNotes do their whole read-modify-write under one process-wide mutex, so two changes in
 * this process cannot overwrite each other. readKeptNotes holds the same lock only while the file
 * is read. Every write goes through writeObject, which bumps a generation counter that callers can
 * compare with keptNotesGeneration to tell when a cached copy is stale.
 */
#include "archive/session_notes.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/console.h"
#include "core/text.h"
#include "platform/files.h"

namespace archive {

namespace fs = std::filesystem;
using core::Json;

namespace {

std::mutex gNotesMu;  // serialises read-modify-write of the side file
// This is incremented after every write attempt, so a failed write still counts as a change.
std::atomic<uint64_t> gNotesGeneration{0};
// 64 MiB. A larger file reads back with `more` set, is never parsed, and is therefore set aside
// like any other file that is not an object.
constexpr size_t kMaxNotesFile = 64u << 20;

// The file's object; a file that is not one is renamed away first so that
// the next write does not lose it silently.
Json readObject(const std::string& store) {
  const std::string path = sessionNotesPath(store);
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  bool more = false;
  auto text = platform::readFilePrefix(path, kMaxNotesFile, more);
  if (!text) {
    core::sayErr("[notes] " + text.error());
    return Json::object();
  }
  std::optional<Json> v;
  if (!more) v = core::parseJSON(*text);
  if (v && v->is_object()) return *v;
  // The file is renamed even when it was only too large. If the rename fails, that is reported,
  // but the empty object is still returned.
  fs::rename(path, path + ".broken", ec);
  core::sayErr("[notes] " + path + " is not a JSON object; set aside as " + path + ".broken" +
               (ec ? " (rename failed: " + core::errorText(ec) + ")" : ""));
  return Json::object();
}

std::expected<void, std::string> writeObject(const std::string& store, const Json& v) {
  std::error_code ec;
  // Errors from create_directories are ignored here; a folder that is still missing shows up as
  // the write's own error.
  fs::create_directories(store, ec);
  auto written = platform::writeFileAtomic(sessionNotesPath(store), core::toJSONIndent(v) + "\n", 0644);
  ++gNotesGeneration;
  return written;
}

}  // namespace

std::string sessionNotesPath(const std::string& store) { return (fs::path(store) / "session_notes.json").string(); }

uint64_t keptNotesGeneration() { return gNotesGeneration.load(); }

std::map<std::string, KeptNotes> readKeptNotes(const std::string& store) {
  std::map<std::string, KeptNotes> out;
  Json v;
  {
    std::lock_guard lock(gNotesMu);
    // The lock covers only reading the file. The entries are turned into the map afterwards, from
    // the local copy.
    v = readObject(store);
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_object()) continue;
    out[it.key()] = {core::jsonString(*it, "title"), core::jsonString(*it, "notes"),
                     core::jsonString(*it, "updated_at")};
  }
  return out;
}

std::expected<void, std::string> keepNotes(const std::string& store, const std::string& sessionID,
                                           const std::string& title, const std::string& notes) {
  std::lock_guard lock(gNotesMu);
  Json v = readObject(store);
  // This replaces the whole entry, stamped with the current clock in RFC 3339.
  v[sessionID] = core::jsonMap({{"notes", notes}, {"title", title}, {"updated_at", core::rfc3339(core::Clock::now())}});
  return writeObject(store, core::sortedKeys(v));
}

std::expected<void, std::string> forgetNotes(const std::string& store, const std::string& sessionID) {
  std::lock_guard lock(gNotesMu);
  std::error_code ec;
  // It returns without creating a file when there is none, and without writing when the id has no
  // entry, so the generation stays the same in both cases.
  if (!fs::exists(sessionNotesPath(store), ec)) return {};
  Json v = readObject(store);
  if (!v.contains(sessionID)) return {};
  v.erase(sessionID);
  return writeObject(store, v);
}

std::string titleFromNotes(const std::string& markdown) {
  size_t start = 0;
  while (start < markdown.size()) {
    size_t end = markdown.find('\n', start);
    if (end == std::string::npos) end = markdown.size();
    std::string line = core::trim(std::string_view(markdown).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] != '#') continue;
    size_t hashes = line.find_first_not_of('#');
    // A line of hashes alone, such as "#", still counts as a heading; it yields an empty title and
    // ends the search.
    if (hashes != std::string::npos && line[hashes] != ' ' && line[hashes] != '\t') continue;  // "#tag" is no heading
    std::string title = core::trim(hashes == std::string::npos ? "" : line.substr(hashes));
    // 16 is the length of "Meeting Minutes:", so "## Meeting Minutes: Budget" gives "Budget".
    if (core::startsWith(title, "Meeting Minutes:")) title = core::trim(title.substr(16));
    return title;
  }
  return {};
}

}  // namespace archive
