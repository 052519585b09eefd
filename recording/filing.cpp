/*
 * Keeps archived session records complete and files sessions a crash cut short. Transcripts that
 * arrive after a session was archived collect in a locked map, and a single task posted on the
 * "archive" runner merges them into the sessions file in one rewrite, then passes each changed
 * record to startHubSync. While a session records, its chunk folder holds a marker with what a
 * restart needs and a JSONL journal of its transcripts. At the next start, recoverSessions builds
 * a record from each marker whose process is gone, appends it to the archive and removes the
 * marker.
 */
#include "recording/filing.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "core/console.h"
#include "core/sessions_file.h"
#include "core/tasks.h"
#include "platform/files.h"
#include "platform/liveness.h"
#include "recording/queue.h"
#include "recording/sessions.h"
#include "recording/transcribe.h"

namespace fs = std::filesystem;

namespace recording {

using core::Json;
using core::strf;

namespace {

// Lives beside the session marker and is removed together with it.
constexpr const char* kJournalName = "transcripts.jsonl";

// Late arrivals per archived session, waiting for the archive queue.
struct LateWork {
  std::vector<core::Transcript> transcripts;
};
// gLateMu guards gLate and gLateFlushQueued. The flag stays true from a post until the flush takes
// the map, so transcripts arriving in that time join the pending flush instead of posting another.
std::mutex gLateMu;
std::map<std::string, LateWork> gLate;
bool gLateFlushQueued = false;

// Non-object entries are skipped; a missing or non-array "transcripts" gives an empty list.
std::vector<core::Transcript> recordTranscripts(const Json& record) {
  std::vector<core::Transcript> list;
  if (auto it = record.find("transcripts"); it != record.end() && it->is_array())
    for (const auto& t : *it)
      if (t.is_object()) list.push_back(core::transcriptFromJson(t));
  return list;
}

// Rewrites the archived records of every session with late work, once, and
// sends each changed record to the hub.
void flushLate(core::Tool& tool) {
  // The map is swapped out and the flag cleared under the lock, so a transcript queued while the
  // rewrite runs unlocked starts a fresh map and posts a new flush rather than being lost.
  std::map<std::string, LateWork> work;
  {
    std::lock_guard lock(gLateMu);
    work.swap(gLate);
    gLateFlushQueued = false;
  }
  if (work.empty()) return;
  std::vector<Json> changed;
  auto rewritten = core::rewriteSessionsFile(tool.store, [&](const std::string& old) {
    changed.clear();
    std::string out;
    out.reserve(old.size() + 4096);
    // Splits on '\n'; a last line without one is written back without one, so "a\nb" comes out as
    // "a\nb".
    size_t start = 0;
    while (start < old.size()) {
      size_t end = old.find('\n', start);
      const size_t next = end == std::string::npos ? old.size() : end + 1;
      std::string_view line(old.data() + start, (end == std::string::npos ? old.size() : end) - start);
      start = next;
      std::optional<Json> record;
      decltype(work)::iterator it = work.end();
      // Empty lines, unparsable lines and records of sessions without late work pass through
      // untouched.
      if (!line.empty()) {
        record = core::parseJSON(line);
        if (record && record->is_object()) it = work.find(core::jsonString(*record, "session_id"));
      }
      if (it == work.end()) {
        out.append(line);
        if (end != std::string::npos) out += '\n';
        continue;
      }
      std::vector<core::Transcript> list = recordTranscripts(*record);
      // A chunk costs once: a transcript that replaces one of the same chunk
      // (a translation, a retranscription, a chunk sent again after a
      // restart) adds nothing.
      double added = 0;
      for (const auto& t : it->second.transcripts)
        if (core::mergeTranscript(list, t) && t.Engine == "elevenlabs" && t.State == "final") added += kChunkCostUSD;
      (*record)["transcripts"] = core::transcriptListJson(list);
      if (added > 0) (*record)["elevenlabs_cost_usd"] = core::jsonNumber(*record, "elevenlabs_cost_usd") + added;
      out += core::toJSON(*record);
      out += '\n';
      changed.push_back(*record);
      work.erase(it);  // one record per session: a second with the same id stays as it was
    }
    return out;
  });
  // On failure the taken work is not put back into gLate; the message points to where the
  // transcripts still are.
  if (!rewritten) {
    core::sayErr("[sessions] could not update the archive with late transcripts: " + rewritten.error() +
                 "; they are in transcripts.log");
    return;
  }
  // Whatever is left in work found no record with its session_id in the file.
  for (const auto& [id, w] : work)
    core::sayErr(strf("[sessions] no archived record of %s for %zu late transcripts; they are in transcripts.log",
                      id.c_str(), w.transcripts.size()));
  // Hub sync starts only after the rewrite succeeded, once per changed record.
  for (const auto& record : changed) startHubSync(record);
}

// Merging here keeps one pending entry per chunk, so two late transcripts of the same chunk before
// a flush become one.
void queueLate(core::Tool& tool, const core::Transcript& t) {
  bool post = false;
  {
    std::lock_guard lock(gLateMu);
    core::mergeTranscript(gLate[t.SessionID].transcripts, t);
    post = !std::exchange(gLateFlushQueued, true);
  }
  // The task keeps a pointer, so tool must outlive the flush.
  core::Tool* tp = &tool;
  if (post && !core::tasks().post("archive", [tp] { flushLate(*tp); })) {
    // Shutting down: do it here rather than lose it.
    flushLate(tool);
  }
}

// The record with "recovered": true among its keys, in key order.
Json withRecoveredFlag(const Json& record) {
  // "recovered" goes before the first key that sorts after it: keys "category", "session_id"
  // become "category", "recovered", "session_id"; if no key sorts after it, it goes last.
  Json out = Json::object();
  bool added = false;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (!added && it.key() > "recovered") {
      out["recovered"] = true;
      added = true;
    }
    out[it.key()] = it.value();
  }
  if (!added) out["recovered"] = true;
  return out;
}

// Empty when the session id gives no chunk folder; every caller then does nothing.
std::string folderOf(const core::Tool& tool, const std::string& sessionID) {
  auto dir = core::sessionChunkDir(tool.store, sessionID);
  return dir ? *dir : std::string();
}

}  // namespace

double addChunkCost(core::Tool& tool, const std::string& sessionID, double usd) {
  // addCost yields a total only while the session is running.
  if (auto total = tool.recording.addCost(sessionID, usd)) return *total;
  // An archived session's cost grows with its record (see flushLate).
  return usd;
}

void fileLateTranscript(core::Tool& tool, const core::Transcript& t) { queueLate(tool, t); }

void writeSessionMarker(const core::Tool& tool, const std::string& sessionID, const std::string& category,
                        core::TimePoint startedAt, int64_t chunks) {
  const std::string dir = folderOf(tool, sessionID);
  if (dir.empty()) return;
  // pid lets recoverSessions tell a live owner from a dead one; last_chunk_at becomes the stop
  // time of a recovered session. A failed write is ignored, since the marker is written again at
  // the next chunk.
  Json marker = core::jsonMap({{"category", category},
                               {"chunk_count", chunks},
                               {"last_chunk_at", core::unixSecondsMs(core::Clock::now())},
                               {"machine", tool.machine},
                               {"pid", platform::currentProcessID()},
                               {"session_id", sessionID},
                               {"started_at", core::unixSecondsMs(startedAt)},
                               {"user", tool.user}});
  (void)platform::writeFileAtomic((fs::path(dir) / kSessionMarkerName).string(), core::toJSON(marker), 0644);
}

void updateSessionMarker(core::Tool& tool, const std::string& sessionID) {
  core::RecordingSnapshot s = tool.recording.snapshot(false);
  // A chunk counted after the stop, or for a session other than the one recording, leaves the
  // marker as it is.
  if (s.state != core::RecordingState::recording || s.id != sessionID) return;
  writeSessionMarker(tool, sessionID, s.category, s.startedAt, s.chunks);
}

void removeSessionMarker(const core::Tool& tool, const std::string& sessionID) {
  const std::string dir = folderOf(tool, sessionID);
  if (dir.empty()) return;
  std::error_code ec;
  // Errors are ignored, so a missing marker or journal is not a problem.
  fs::remove(fs::path(dir) / kSessionMarkerName, ec);
  fs::remove(fs::path(dir) / kJournalName, ec);
}

void journalTranscript(const core::Tool& tool, const core::Transcript& t) {
  const std::string dir = folderOf(tool, t.SessionID);
  if (dir.empty()) return;
  std::error_code ec;
  if (!fs::exists(fs::path(dir) / kSessionMarkerName, ec)) return;  // not a session of this program's recording
  (void)platform::appendFile((fs::path(dir) / kJournalName).string(), core::toJSON(core::toJson(t)) + "\n", 0644);
}

int recoverSessions(core::Tool& tool) {
  int filed = 0;
  // Each folder is checked through symlink_status, so a symbolic link named like the marker is not
  // followed.
  for (const auto& [id, dir] : core::sessionChunkDirs(tool.store)) {
    std::error_code tec;
    const fs::path markerPath = fs::path(dir) / kSessionMarkerName;
    if (!fs::is_regular_file(fs::symlink_status(markerPath, tec))) continue;
    auto text = platform::readFile(markerPath.string());
    auto marker = text ? core::parseJSON(*text) : std::nullopt;
    if (!marker || !marker->is_object() || core::jsonString(*marker, "session_id") != id) {
      core::sayErr("[session] " + markerPath.string() + " is not a session marker; left alone");
      continue;
    }
    // Another copy of the program that shares this store is recording it.
    const auto pid = static_cast<int64_t>(core::jsonNumber(*marker, "pid"));
    // A marker carrying this process's own pid is recovered, because no session of the current run
    // can be recording while the start-up scan runs.
    if (pid != platform::currentProcessID() && platform::processAlive(pid)) continue;
    if (core::findSessionByID(tool.store, id)) {  // filed, then killed before the marker went
      removeSessionMarker(tool, id);
      continue;
    }
    std::vector<core::Transcript> list;
    if (auto journal = platform::readFile((fs::path(dir) / kJournalName).string())) {
      size_t start = 0;
      // Lines are merged, so a chunk journaled twice (say, retranscribed) keeps one entry.
      while (start < journal->size()) {
        size_t end = journal->find('\n', start);
        if (end == std::string::npos) break;  // a line the kill cut short
        auto t = core::parseJSON(std::string_view(*journal).substr(start, end - start));
        start = end + 1;
        if (t && t->is_object()) core::mergeTranscript(list, core::transcriptFromJson(*t));
      }
    }
    // Chunks whose transcript reached the journal were answered; only the
    // others are sent again.
    double cost = 0;
    // The cost is rebuilt from the journal: three final elevenlabs transcripts make 3 ×
    // kChunkCostUSD. Each of those chunks is taken off the disk queue so it is not sent to the hub
    // again.
    for (const auto& t : list) {
      if (t.Engine != "elevenlabs" || t.State != "final") continue;
      cost += kChunkCostUSD;
      forgetQueuedChunk(dir, t.ChunkID);
    }
    // The marker holds Unix seconds with a fraction (from unixSecondsMs); this turns them back
    // into a TimePoint.
    const auto at = [](double unixSeconds) {
      return core::TimePoint(std::chrono::duration_cast<core::Clock::duration>(
          std::chrono::duration<double>(unixSeconds)));
    };
    const core::TimePoint startedAt = at(core::jsonNumber(*marker, "started_at"));
    core::TimePoint stoppedAt = at(core::jsonNumber(*marker, "last_chunk_at"));
    // A last chunk time before the start would give a negative duration; it is clamped to zero.
    if (stoppedAt < startedAt) stoppedAt = startedAt;
    // Truncated to whole seconds: a start at 10.0 and a last chunk at 75.9 give 65.
    const int64_t duration = std::chrono::duration_cast<std::chrono::seconds>(stoppedAt - startedAt).count();
    const int64_t chunks = static_cast<int64_t>(core::jsonNumber(*marker, "chunk_count"));
    std::string machine = core::jsonString(*marker, "machine"), user = core::jsonString(*marker, "user");
    const Json record = withRecoveredFlag(buildSessionRecord(
        id, core::jsonString(*marker, "category"), chunks, duration, cost, machine.empty() ? tool.machine : machine,
        user.empty() ? tool.user : user, startedAt, stoppedAt, list));
    // If the append fails, the marker stays, so the next start tries this session again.
    if (auto res = core::appendSessionLine(tool.store, core::toJSON(record)); !res) {
      core::sayErr("[sessions] open: " + res.error());
      continue;
    }
    // The marker goes only after the append; a kill between the two is caught at the next start by
    // the findSessionByID check.
    removeSessionMarker(tool, id);
    startHubSync(record);
    core::sayOut(strf("[session] RECOVERED %s (chunks=%lld, %llds, %zu transcripts)", id.c_str(),
                      static_cast<long long>(chunks), static_cast<long long>(duration), list.size()));
    ++filed;
  }
  return filed;
}

}  // namespace recording
