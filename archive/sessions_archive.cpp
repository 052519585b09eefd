/*
 * Serves the session archive over HTTP: listing past sessions newest first, building a Markdown
 * export of one record, and deleting a session. The helpers turn a record's started_at and
 * transcript timestamps into whole-second offsets and "[m:ss]" stamps. Attendees are collected
 * from the bracketed speaker names. A delete rewrites the archive without the id's lines and then
 * removes its chunk folder and kept notes. Failures in those last two steps are only logged, so
 * the reply says deleted once the rewrite has succeeded.
 */
#include "archive/sessions_archive.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "archive/history.h"
#include "archive/request_body.h"
#include "archive/session_notes.h"
#include "core/console.h"
#include "core/paths.h"
#include "core/sessions_file.h"
#include "core/transcript.h"

namespace archive {

using core::Json;

namespace {

constexpr std::array<const char*, 11> kNoiseWords = {
    "silence", "background noise", "clicking", "sniffs",   "sniffing", "coughing",
    "laughter", "music",           "applause", "noise",    "static",
};

// Only whole names match, compared in lower case, so "Music" is dropped but "music box" is kept.
bool isNoiseWord(const std::string& name) {
  std::string lower = core::toLower(name);
  for (const char* w : kNoiseWords)
    if (lower == w) return true;
  return false;
}

// A value that reads as an array of transcripts; anything else reads as none.
std::vector<core::Transcript> recordTranscripts(const Json& record) {
  std::vector<core::Transcript> out;
  auto it = record.find("transcripts");
  if (it == record.end() || !it->is_array()) return out;
  for (const auto& t : *it)
    if (t.is_object()) out.push_back(core::transcriptFromJson(t));
  return out;
}

std::string durationText(const Json& record) {
  // Fractional seconds are cut off, so 125.9 gives "2m5s".
  long long secs = static_cast<long long>(std::trunc(core::jsonNumber(record, "duration_s")));
  return core::strf("%lldm%llds", secs / 60, secs % 60);
}

}  // namespace

std::optional<std::vector<Json>> listSessions(const std::string& store, int limit, const std::string& before) {
  auto records = core::readSessionRecords(store);
  // nullopt is returned when the records cannot be read or there are none; the sessions route then
  // sends "past" as null.
  if (!records || records->empty()) return std::nullopt;
  std::vector<Json> out;
  // This walks from the end of the file, which gives newest first when records were appended in
  // time order. `before` compares ids as strings and skips any id that is not strictly smaller. A
  // limit of 0 or less means no cap.
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    if (!before.empty() && !(core::jsonString(*it, "session_id") < before)) continue;
    out.push_back(std::move(*it));
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
  }
  return out;
}

int parseLimit(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars rejects a leading plus, so one is stepped over here. "+25" gives 25, while "++5",
  // "", "12x", "-3", "0" and "201" all give 10.
  if (first != last && *first == '+') ++first;  // a leading sign is part of an integer
  long long n = 0;
  auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || ptr != last || first == last) return 10;
  return n >= 1 && n <= 200 ? static_cast<int>(n) : 10;
}

SessionStart sessionStart(const Json& record) {
  SessionStart s;
  if (core::parseRFC3339(core::jsonString(record, "started_at"), s.time, s.error)) {
    s.unixSeconds = s.time.unixSeconds;
    return s;
  }
  // The zero time point: 1 January of year 1, 00:00:00 UTC.
  std::string unused;
  core::parseRFC3339("0001-01-01T00:00:00Z", s.time, unused);
  s.unixSeconds = s.time.unixSeconds;
  return s;
}

long long elapsedSeconds(double startUnix, double timestamp) {
  // The difference is cut toward zero. A timestamp at or before the start, or a NaN, gives 0.
  double diff = std::trunc(timestamp - startUnix);
  return diff > 0 && diff < 9e18 ? static_cast<long long>(diff) : 0;  // bounded: the cast cannot overflow
}

// 125 gives "[2:05]". Minutes are not wrapped into hours, so 3700 gives "[61:40]".
std::string offsetStamp(long long seconds) { return core::strf("[%lld:%02lld]", seconds / 60, seconds % 60); }

std::string elapsedStamp(double startUnix, double timestamp) {
  return offsetStamp(elapsedSeconds(startUnix, timestamp));
}

std::vector<std::pair<std::string, std::string>> exportedLines(const Json& record, double startUnix) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : recordTranscripts(record)) {
    // Only elevenlabs transcripts are exported. Unlike sessionLines, the stamp comes from the
    // timestamp and not from the chunk id. The speaker text is preferred because it carries the
    // bracketed names.
    if (t.Engine != "elevenlabs" || t.Final.empty()) continue;
    out.emplace_back(elapsedStamp(startUnix, t.Timestamp), t.Speakers.empty() ? t.Final : t.Speakers);
  }
  return out;
}

std::vector<std::string> attendees(const Json& record) {
  std::vector<std::string> names;
  for (const auto& t : recordTranscripts(record)) {
    const std::string& s = t.Speakers;
    size_t start = 0;
    // Using <= means the empty text still runs once, and start = end + 1 ends the loop after the
    // last piece. Each piece runs from one "[" to the next, so a name is the text before its "]".
    // The piece before the first "[" is checked too, so "a] x" yields "a".
    while (start <= s.size()) {
      size_t end = s.find('[', start);
      if (end == std::string::npos) end = s.size();
      std::string_view piece = std::string_view(s).substr(start, end - start);
      size_t close = piece.find(']');
      if (close != std::string_view::npos && close > 0) {
        std::string name(piece.substr(0, close));
        // Names are kept in first-seen order without duplicates, leaving out "?" and noise labels.
        if (name != "?" && !isNoiseWord(name) && std::find(names.begin(), names.end(), name) == names.end())
          names.push_back(std::move(name));
      }
      start = end + 1;
    }
  }
  std::string user = core::jsonString(record, "user");
  // The record's user is used only when no speaker was named at all.
  if (names.empty() && !user.empty()) names.push_back(user);
  return names;
}

ExportDocument buildExport(const Json& record, const std::string& requestedID) {
  SessionStart start = sessionStart(record);
  const auto& t = start.time;
  // Without a valid started_at, these read 0001-01-01 and 00:00.
  std::string date = core::strf("%04d-%02d-%02d", t.year, t.month, t.day);
  std::string clock = core::strf("%02d:%02d", t.hour, t.minute);
  std::string duration = durationText(record);
  std::string category = core::jsonString(record, "category");

  std::string md = "---\n";
  md += "date: " + date + "\n";
  md += "time: " + clock + "\n";
  md += "duration: " + duration + "\n";
  md += "category: " + category + "\n";
  // The requested id is written here, not the record's own session_id.
  md += "session_id: " + requestedID + "\n";
  md += "attendees:\n";
  for (const auto& name : attendees(record)) md += "  - " + name + "\n";
  md += "---\n\n";
  md += "# Session Transcript: " + category + "\n\n";
  md += "**Date:** " + date + " " + clock + " | **Duration:** " + duration + " | **Category:** " + category + "\n\n";
  md += "---\n\n";
  for (const auto& [stamp, text] : exportedLines(record, start.unixSeconds)) md += stamp + " " + text + "\n\n";
  return {md, "Session_" + date + "_" + category + ".md"};
}

std::string withoutSession(const std::string& fileText, const std::string& id) {
  std::string out;
  size_t start = 0;
  // Lines are trimmed, blank lines are dropped, and lines that do not parse are kept. The
  // survivors are joined by "\n", and the result always ends in one newline, even when no line is
  // left.
  while (start < fileText.size()) {
    size_t end = fileText.find('\n', start);
    if (end == std::string::npos) end = fileText.size();
    std::string line = core::trim(std::string_view(fileText).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    auto rec = core::parseJSON(line);
    bool drop = rec && rec->is_object() && core::jsonString(*rec, "session_id") == id;
    if (drop) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out + "\n";
}

namespace {

void handleSessions(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  core::RecordingSnapshot rec = tool.recording.snapshot(true);
  Json current = core::jsonMap({
      {"category", rec.category},
      {"chunk_count", rec.chunks},
      {"session_id", rec.id},
      {"started_at", core::rfc3339(rec.startedAt)},
      {"state", core::stateName(rec.state)},
      {"transcripts_in_mem", core::transcriptListJson(rec.transcripts)},
  });
  int limit = parseLimit(r.query("limit"));
  auto past = listSessions(tool.store, limit, r.query("before"));
  // This stays null when listSessions gave nullopt, which keeps an unreadable or empty archive
  // apart from one where every session was filtered out by `before`.
  Json pastJson = nullptr;
  if (past) {
    pastJson = Json::array();
    for (auto& rec : *past) pastJson.push_back(std::move(rec));
  }
  core::writeJSON(r, core::jsonMap({{"current", current}, {"past", pastJson}}));
}

void handleDelete(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r)) return;
  if (!core::requireToken(tool, r)) return;
  std::string id;
  if (!decodeStringFields(r.body(), {{"session_id", &id}}) || id.empty())
    return core::httpError(r, 400, "session_id required");
  // The id names the session's chunk folder: one that breaks the path rule
  // is refused before the archive or any folder is touched.
  if (auto ok = core::checkPathName(id); !ok) return core::httpError(r, 400, "invalid session_id: " + ok.error());
  // The rewrite holds the archive lock that appends take, and replaces the
  // file atomically, so no record appended meanwhile is lost.
  auto rewritten =
      core::rewriteSessionsFile(tool.store, [&id](const std::string& old) { return withoutSession(old, id); });
  // When the rewrite fails, the reply is the error object, and neither the chunk folder nor the
  // notes are touched.
  if (!rewritten) return core::writeJSON(r, core::errorJSON(rewritten.error()));
  // Never leaves the chunks folder: a link there is removed, not followed.
  if (auto removed = core::removeChildTree(core::chunksRoot(tool.store), id); !removed)
    core::sayErr("[sessions] delete " + id + ": chunk folder: " + removed.error());
  // Notes are forgotten only after the archive rewrite. A failure here is logged, and the reply
  // still says deleted.
  if (auto forgotten = forgetNotes(tool.store, id); !forgotten)
    core::sayErr("[sessions] delete " + id + ": kept notes: " + forgotten.error());
  core::writeJSON(r, core::jsonMap({{"deleted", true}}));
}

}  // namespace

void registerSessionArchiveRoutes(core::Router& router, core::Tool& tool) {
  router.add("/sessions", [&tool](core::Request& r) { handleSessions(tool, r); });
  router.add("/sessions/export", [&tool](core::Request& r) { handleExportRequest(tool, r); });
  router.add("/sessions/delete", [&tool](core::Request& r) { handleDelete(tool, r); });
}

}  // namespace archive
