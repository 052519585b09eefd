/*
 * Holds the recording session state behind a single mutex, plus the cancel flag that a session's
 * tasks share. begin and end bracket a session: end hands back its snapshot, cancel token and
 * capture process and opens a filing entry for its id, which addTranscript fills until
 * finishFiling removes it. A transcript therefore lands in the live list, in a filing entry or
 * nowhere, depending on which of these calls came first. Chunk, cost and capture updates name
 * their session and are dropped once it is no longer running.
 */
#include "core/recording.h"

namespace core {

void CancelToken::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  // Notifying after the lock is released lets woken waiters take the mutex at once; the flag is
  // already set, so waitFor's predicate sees it.
  cv_.notify_all();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool CancelToken::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate returns at once when cancel came before the wait, and it guards against spurious
  // wakeups.
  return cv_.wait_for(lock, timeout, [&] { return cancelled_; });
}

const char* stateName(RecordingState s) { return s == RecordingState::recording ? "recording" : "idle"; }

Json HubQueueStatus::toJson() const {
  return jsonMap({{"error", error},
                  {"in_flight", inFlight},
                  {"problem", problem},
                  {"retry_in_s", retryInSeconds},
                  {"waiting", waiting}});
}

bool mergeTranscript(std::vector<Transcript>& list, const Transcript& t) {
  // A linear scan on engine and chunk id; a replaced entry keeps its position in the list.
  for (auto& entry : list) {
    if (entry.Engine == t.Engine && entry.ChunkID == t.ChunkID) {
      entry = t;
      return false;
    }
  }
  list.push_back(t);
  return true;
}

std::optional<std::string> Recording::begin(const std::string& id, const std::string& category, TimePoint startedAt,
                                            std::chrono::steady_clock::time_point startedMono,
                                            std::shared_ptr<CancelToken> cancel) {
  std::lock_guard lock(mu_);
  // A second begin changes nothing and reports the session already running.
  if (s_.state == RecordingState::recording) return s_.id;
  // Resetting the whole snapshot zeroes the chunk count and cost left over from the previous
  // session.
  s_ = RecordingSnapshot();
  s_.state = RecordingState::recording;
  s_.id = id;
  s_.category = category;
  s_.startedAt = startedAt;
  s_.startedMono = startedMono;
  transcripts_.clear();
  mic_.reset();
  cancel_ = std::move(cancel);
  return std::nullopt;
}

std::optional<Recording::Ended> Recording::end() {
  std::lock_guard lock(mu_);
  if (s_.state != RecordingState::recording) return std::nullopt;
  Ended e;
  e.snapshot = s_;
  e.snapshot.transcriptCount = transcripts_.size();
  e.snapshot.transcripts = std::move(transcripts_);
  // A moved-from vector is only valid, not known to be empty, so it is cleared explicitly.
  transcripts_.clear();
  e.cancel = std::move(cancel_);
  e.mic = std::move(mic_);
  // This uses the id before it is cleared below; if an entry for this id already exists, its
  // transcripts are kept.
  filing_[s_.id];  // late transcripts now wait for the record
  // The chunk count and the start time stay until the next start: the status shows them.
  s_.state = RecordingState::idle;
  s_.id.clear();
  s_.category.clear();
  s_.costUSD = 0;
  s_.capturing = false;
  s_.captureError.clear();
  return e;
}

FilingSession Recording::finishFiling(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = filing_.find(id);
  // An unknown id, or a second call for the same id, gives an empty session.
  if (it == filing_.end()) return {};
  FilingSession out = std::move(it->second);
  filing_.erase(it);
  return out;
}

std::optional<Recording::Running> Recording::running() const {
  std::lock_guard lock(mu_);
  if (s_.state != RecordingState::recording) return std::nullopt;
  return Running{s_.id, s_.category};
}

bool Recording::isRunning(const std::string& id) const {
  std::lock_guard lock(mu_);
  return isRunningLocked(id);
}

int64_t Recording::countChunk(const std::string& id) {
  std::lock_guard lock(mu_);
  // Pre-increment makes a session's first chunk 1, so 0 can mean not running.
  return isRunningLocked(id) ? ++s_.chunks : 0;
}

int64_t Recording::countChunk(Running* out) {
  std::lock_guard lock(mu_);
  if (s_.state != RecordingState::recording) return 0;
  if (out) *out = Running{s_.id, s_.category};
  return ++s_.chunks;
}

void Recording::setCapture(const std::string& id, std::shared_ptr<platform::Process> mic) {
  std::lock_guard lock(mu_);
  // Drops a capture process that arrives after its session ended or another began, so it never
  // attaches to the wrong session.
  if (!isRunningLocked(id)) return;
  mic_ = std::move(mic);
  s_.capturing = true;
  s_.captureError.clear();
}

void Recording::setCaptureError(const std::string& id, const std::string& error) {
  std::lock_guard lock(mu_);
  if (!isRunningLocked(id)) return;
  s_.capturing = false;
  s_.captureError = error;
}

TranscriptPlace Recording::addTranscript(const Transcript& t, std::string* earlierFinal) {
  std::lock_guard lock(mu_);
  if (isRunningLocked(t.SessionID)) {
    auto& list = transcripts_;
    mergeTranscript(list, t);
    if (earlierFinal && t.Engine == "apple-speech" && t.State == "final" && !t.Final.empty()) {
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        // Searches from the newest entry and skips the chunk just merged. Example: finals for
        // chunks 3 and 4 are listed and t is chunk 5, so earlierFinal gets chunk 4's text.
        if (it->Engine != "apple-speech" || it->State != "final" || it->ChunkID == t.ChunkID) continue;
        if (it->Final.empty()) continue;
        *earlierFinal = it->Final;
        break;
      }
    }
    return TranscriptPlace::live;
  }
  // This is checked only when the session is not running: a session id counts as live first, then
  // filing, then archive.
  if (auto it = filing_.find(t.SessionID); it != filing_.end()) {
    mergeTranscript(it->second.transcripts, t);
    return TranscriptPlace::filing;
  }
  return TranscriptPlace::archive;
}

std::optional<double> Recording::addCost(const std::string& sessionID, double usd) {
  std::lock_guard lock(mu_);
  // Returns the new total; an ended session's cost is not added.
  if (isRunningLocked(sessionID)) return s_.costUSD += usd;
  return std::nullopt;
}

std::shared_ptr<platform::Process> Recording::mic() const {
  std::lock_guard lock(mu_);
  return mic_;
}

RecordingSnapshot Recording::snapshot(bool withTranscripts) const {
  std::lock_guard lock(mu_);
  RecordingSnapshot copy = s_;
  copy.transcriptCount = transcripts_.size();
  // Transcripts are copied only on request; the count is always filled.
  if (withTranscripts) copy.transcripts = transcripts_;
  return copy;
}

std::vector<Transcript> Recording::liveTranscripts() const {
  std::lock_guard lock(mu_);
  return transcripts_;
}

void Recording::setHubQueue(const HubQueueStatus& s) {
  std::lock_guard lock(mu_);
  hubQueue_ = s;
}

HubQueueStatus Recording::hubQueue() const {
  std::lock_guard lock(mu_);
  return hubQueue_;
}

void Recording::setStoreError(const std::string& error) {
  std::lock_guard lock(mu_);
  storeError_ = error;
}

std::string Recording::storeError() const {
  std::lock_guard lock(mu_);
  return storeError_;
}

}  // namespace core
