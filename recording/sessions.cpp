#include "recording/sessions.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/events.h"
#include "core/hub.h"
#include "core/identity.h"
#include "core/sessions_file.h"
#include "core/settings.h"
#include "platform/process.h"
#include "platform/system.h"
#include "recording/capture.h"
#include "recording/filing.h"
#include "recording/queue.h"
#include "core/tasks.h"
#include "core/console.h"

namespace fs = std::filesystem;

namespace recording {

using core::strf;

const std::vector<std::string>& categories() {
  static const std::vector<std::string> list = {"working", "meeting", "testing", "private", "public"};
  return list;
}

bool isValidCategory(const std::string& category) {
  for (const auto& c : categories())
    if (c == category) return true;
  return false;
}

std::string categoryListText() {
  std::string out = "[";
  for (const auto& c : categories()) {
    if (out.size() > 1) out += " ";
    out += c;
  }
  return out + "]";
}

std::string sessionIDFor(core::TimePoint start, const std::string& category) {
  platform::LocalTime lt = platform::localTime(core::Clock::to_time_t(start));
  return strf("s-%04d-%02d-%02d-%02d%02d-%s", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour,
              lt.tm.tm_min, category.c_str());
}

std::string chunkDir(const std::string& store, const std::string& sessionID) {
  return (fs::path(store) / "chunks" / sessionID).string();
}

namespace {

// Ids handed out in this run, so that a start whose chunk folder could not be
// made still never repeats an earlier id. Earlier runs are known by their
// chunk folders and archive records.
std::mutex gUsedMu;
std::set<std::string> gUsedIDs;

bool claimID(const std::string& id) {
  std::lock_guard lock(gUsedMu);
  return gUsedIDs.insert(id).second;
}

// Picks the session id and creates its chunk folder. The folder is created
// with create_directory, which fails when it already exists, so two sessions
// can never share one folder: the later one gets "-2", "-3", ... appended.
// A folder that cannot be created at all does not stop the start.
std::string reserveSessionID(const std::string& store, const std::string& base) {
  std::error_code ec;
  fs::create_directories(fs::path(store) / "chunks", ec);
  // Ids of earlier runs whose chunk folder is gone are still in the archive.
  const std::set<std::string> archived = core::archivedSessionIDs(store, base);
  for (int n = 1; n < 1000; ++n) {
    std::string id = n == 1 ? base : base + "-" + std::to_string(n);
    if (archived.count(id)) continue;
    fs::path dir = chunkDir(store, id);
    if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) continue;
    if (!claimID(id)) continue;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms(0755), ec);
      return id;
    }
    if (ec) return id;  // cannot create it: keep the id, record without chunk files
    // Someone else created it between the test and now: try the next suffix.
  }
  return base;
}

std::string durationText(std::chrono::steady_clock::duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 0) secs = 0;
  return strf("%lldm%llds", static_cast<long long>(secs / 60), static_cast<long long>(secs % 60));
}

}  // namespace

std::chrono::milliseconds costReportPeriod() {
  return std::chrono::milliseconds(core::positiveEnvNumber("MORVA_COST_PERIOD_MS", 60000));
}

namespace {

// The tasks of the running session: its cancel token and the capture loop's
// end, which the stop waits for.
struct SessionTasks {
  std::shared_ptr<core::CancelToken> cancel;
  std::shared_ptr<core::CancelToken> captureDone;
};
std::mutex gTasksMu;
std::map<std::string, SessionTasks> gTasks;
// One stop at a time: a second stop waits and then finds nothing recording.
std::mutex gStopMu;

}  // namespace

std::expected<std::string, std::string> startSession(core::Tool& tool, const std::string& category) {
  if (auto running = tool.recording.running()) return std::unexpected("already recording session " + running->id);
  if (!isValidCategory(category))
    return std::unexpected("invalid category " + core::goQuote(category) + " (valid: " + categoryListText() + ")");

  // The folder work happens before the session becomes the running one;
  // begin() checks the state again.
  const core::TimePoint now = core::Clock::now();
  const auto nowMono = std::chrono::steady_clock::now();
  const std::string id = reserveSessionID(tool.store, sessionIDFor(now, category));
  const std::chrono::milliseconds period = costReportPeriod();

  auto cancel = std::make_shared<core::CancelToken>();
  auto captureDone = std::make_shared<core::CancelToken>();
  if (auto running = tool.recording.begin(id, category, now, nowMono, cancel)) {
    // Lost a race against another start: give back the empty folder.
    std::error_code ec;
    fs::remove(chunkDir(tool.store, id), ec);
    return std::unexpected("already recording session " + *running);
  }
  {
    std::lock_guard lock(gTasksMu);
    gTasks[id] = {cancel, captureDone};
  }
  // Written before anything is captured: a kill from here on leaves a
  // session that the next start files.
  writeSessionMarker(tool, id, category, now, 0);
  core::Tool* t = &tool;
  std::thread([t, cancel, captureDone, id, category] { captureMic(*t, cancel, captureDone, id, category); }).detach();
  std::thread([t, cancel, id, category, period] { periodicCostPost(*t, cancel, id, category, period); }).detach();
  core::broadcast(tool, "session_start", "{\"session_id\":\"" + id + "\",\"category\":\"" + category + "\"}");
  core::sayOut("[session] START " + id + " (category=" + category + ")");
  if (tool.token().empty()) core::sayErr("[session] " + core::hubTokenHelp());
  return id;
}

core::Json buildSessionRecord(const std::string& sessionID, const std::string& category, int64_t chunks,
                              int64_t durationSeconds, double costUSD, const std::string& machine,
                              const std::string& user, core::TimePoint startedAt, core::TimePoint stoppedAt,
                              const std::vector<core::Transcript>& transcripts) {
  return core::jsonMap({
      {"category", category},
      {"chunk_count", chunks},
      {"duration_s", durationSeconds},
      {"elevenlabs_cost_usd", costUSD},
      {"machine", machine},
      {"session_id", sessionID},
      {"started_at", core::rfc3339(startedAt)},
      {"stopped_at", core::rfc3339(stoppedAt)},
      {"transcripts", core::transcriptListJson(transcripts)},
      {"user", user},
  });
}

std::expected<core::Json, std::string> stopSession(core::Tool& tool) {
  std::lock_guard stopping(gStopMu);
  auto running = tool.recording.running();
  if (!running) return std::unexpected("not recording");

  // The capture loop reads what the audio tool still holds and hands over
  // the last words before the session ends.
  SessionTasks tasks;
  {
    std::lock_guard lock(gTasksMu);
    if (auto it = gTasks.find(running->id); it != gTasks.end()) {
      tasks = it->second;
      gTasks.erase(it);
    }
  }
  if (tasks.cancel) tasks.cancel->cancel();
  if (auto mic = tool.recording.mic()) mic->kill();
  if (tasks.captureDone && !tasks.captureDone->waitFor(std::chrono::seconds(3)))
    core::sayErr("[session] the audio tool did not end within 3 s; its last chunk is not kept");

  auto ended = tool.recording.end();
  if (!ended) return std::unexpected("not recording");
  const core::RecordingSnapshot& rec = ended->snapshot;
  if (ended->mic) ended->mic->kill();

  const core::TimePoint stoppedAt = core::Clock::now();
  const int64_t duration =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - rec.startedMono).count();
  core::Json record = buildSessionRecord(rec.id, rec.category, rec.chunks, duration, rec.costUSD, tool.machine,
                                         tool.user, rec.startedAt, stoppedAt, rec.transcripts);
  appendSessionsLog(tool, record);
  // Whatever arrived while the record was written goes into it now; later
  // transcripts (chunks still waiting for the hub) follow the same way.
  core::FilingSession late = tool.recording.finishFiling(rec.id);
  for (const auto& t : late.transcripts) fileLateTranscript(tool, t);
  removeSessionMarker(tool, rec.id);
  startHubSync(record);

  core::broadcast(tool, "session_stop",
                  "{\"session_id\":\"" + rec.id + "\",\"duration_s\":" + std::to_string(duration) +
                      ",\"chunk_count\":" + std::to_string(rec.chunks) + "}");
  core::sayOut(strf("[session] STOP  %s (chunks=%lld, %llds)", rec.id.c_str(), static_cast<long long>(rec.chunks),
                    static_cast<long long>(duration)));
  return record;
}

void appendSessionsLog(const core::Tool& tool, const core::Json& record) {
  // appendSessionLine writes the whole line at once under the archive lock,
  // so a crash never leaves half a record and a rewrite never loses one.
  auto res = core::appendSessionLine(tool.store, core::toJSON(record));
  if (!res) core::sayErr("[sessions] open: " + res.error());
}

void startHubSync(const core::Json& record) {
  if (!core::tasks().post("hub-sync", [record] { syncSessionToHub(record); }))
    core::sayErr("[hub-sync] failed: not sent (the program is ending, or too many records wait); " +
                 core::jsonString(record, "session_id") + " is in the local archive");
}

bool shutdownRecording(core::Tool& tool, std::chrono::milliseconds deadline) {
  if (tool.recording.running()) (void)stopSession(tool);
  // Chunks not yet sent stay on disk for the next start; requests under way
  // may finish, and what they hand on (archive updates, syncs) with them.
  stopQueue();
  return core::tasks().drain(deadline);
}

void resumeRecording(core::Tool& tool) {
  recoverSessions(tool);
  loadQueuedChunks(tool);
}

void syncSessionToHub(const core::Json& record) {
  std::string token = core::giteaToken();
  if (token.empty()) return;
  std::string body = core::toJSON(record);
  auto res = core::postJSON(core::hubURL("/api/v1/transcripts"), core::tokenAuth(token), body, 15000);
  if (!res) {
    core::sayErr("[hub-sync] failed: " + res.error());
    return;
  }
  if (res->status >= 400) {
    core::sayErr(strf("[hub-sync] HTTP %d: ", res->status) + res->body.substr(0, 200));
    return;
  }
  core::sayOut("[hub-sync] OK " + core::jsonString(record, "session_id"));
}

std::string costReportSpace(const std::string& user) {
  if (user.empty() || user == "morva-limited") return "tovin-agents";
  return user + "-agents";
}

std::string costReportText(const std::string& machine, const std::string& sessionID, const std::string& category,
                           std::chrono::steady_clock::duration elapsed, int64_t chunks, double costUSD) {
  static const std::string dot = " \xC2\xB7 ";  // U+00B7 between spaces
  return "[" + machine + "] " + sessionID + dot + category + dot + durationText(elapsed) + dot +
         std::to_string(chunks) + " chunks" + dot + strf("$%.4f", costUSD);
}

void periodicCostPost(core::Tool& tool, std::shared_ptr<core::CancelToken> cancel, const std::string& sessionID,
                      const std::string& category, std::chrono::milliseconds period) {
  if (tool.token().empty()) return;
  const std::string space = costReportSpace(tool.user);
  // A ticker: report k comes k periods after the start, however long the
  // requests before it took.
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    if (cancel->waitFor(std::max(wait, std::chrono::milliseconds(0)))) return;
    next += period;
    double cost;
    int64_t chunks;
    std::chrono::steady_clock::duration elapsed;
    {
      core::RecordingSnapshot s = tool.recording.snapshot(false);
      if (s.state != core::RecordingState::recording || s.id != sessionID) return;
      cost = s.costUSD;
      chunks = s.chunks;
      elapsed = std::chrono::steady_clock::now() - s.startedMono;
    }
    std::string text = costReportText(tool.machine, sessionID, category, elapsed, chunks, cost);
    core::Json body = core::jsonMap({
        {"machine", tool.machine},
        {"space", space},
        {"text", text},
        {"user", "morva-team-tool"},
    });
    // The token may have been replaced since the start (token endpoint).
    (void)core::postJSON(core::hubURL("/api/v1/chat"), core::bearerAuth(tool.token()), core::toJSON(body), 5000);
  }
}

}  // namespace recording
