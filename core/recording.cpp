#include "core/recording.h"

namespace core {

void CancelToken::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool CancelToken::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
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
  if (state_ == RecordingState::recording) return id_;
  state_ = RecordingState::recording;
  id_ = id;
  category_ = category;
  startedAt_ = startedAt;
  startedMono_ = startedMono;
  chunks_ = 0;
  costUSD_ = 0;
  mic_.reset();
  capturing_ = false;
  captureError_.clear();
  cancel_ = std::move(cancel);
  transcripts_.clear();
  return std::nullopt;
}

std::optional<Recording::Ended> Recording::end() {
  std::lock_guard lock(mu_);
  if (state_ != RecordingState::recording) return std::nullopt;
  Ended e;
  e.snapshot.state = state_;
  e.snapshot.id = id_;
  e.snapshot.category = category_;
  e.snapshot.startedAt = startedAt_;
  e.snapshot.startedMono = startedMono_;
  e.snapshot.chunks = chunks_;
  e.snapshot.costUSD = costUSD_;
  e.snapshot.transcriptCount = transcripts_.size();
  e.snapshot.transcripts = std::move(transcripts_);
  e.cancel = std::move(cancel_);
  e.mic = std::move(mic_);
  filing_[id_].stopCostUSD = costUSD_;  // late transcripts now wait for the record
  state_ = RecordingState::idle;
  id_.clear();
  category_.clear();
  capturing_ = false;
  captureError_.clear();
  costUSD_ = 0;
  transcripts_.clear();
  // chunks_ and the start time stay until the next start: the status shows them.
  return e;
}

FilingSession Recording::finishFiling(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = filing_.find(id);
  if (it == filing_.end()) return {};
  FilingSession out = std::move(it->second);
  filing_.erase(it);
  return out;
}

std::optional<Recording::Running> Recording::running() const {
  std::lock_guard lock(mu_);
  if (state_ != RecordingState::recording) return std::nullopt;
  return Running{id_, category_};
}

bool Recording::isRunning(const std::string& id) const {
  std::lock_guard lock(mu_);
  return state_ == RecordingState::recording && id_ == id;
}

int64_t Recording::countChunk(const std::string& id) {
  std::lock_guard lock(mu_);
  if (state_ != RecordingState::recording || id_ != id) return 0;
  return ++chunks_;
}

int64_t Recording::countChunk(Running* out) {
  std::lock_guard lock(mu_);
  if (state_ != RecordingState::recording) return 0;
  if (out) *out = Running{id_, category_};
  return ++chunks_;
}

void Recording::setCapture(const std::string& id, std::shared_ptr<platform::Process> mic) {
  std::lock_guard lock(mu_);
  if (state_ != RecordingState::recording || id_ != id) return;
  mic_ = std::move(mic);
  capturing_ = true;
  captureError_.clear();
}

void Recording::setCaptureError(const std::string& id, const std::string& error) {
  std::lock_guard lock(mu_);
  if (state_ != RecordingState::recording || id_ != id) return;
  capturing_ = false;
  captureError_ = error;
}

TranscriptPlace Recording::addTranscript(const Transcript& t, std::string* earlierFinal) {
  std::lock_guard lock(mu_);
  if (state_ == RecordingState::recording && t.SessionID == id_) {
    mergeTranscript(transcripts_, t);
    if (earlierFinal && t.Engine == "apple-speech" && t.State == "final" && !t.Final.empty()) {
      for (auto it = transcripts_.rbegin(); it != transcripts_.rend(); ++it) {
        if (it->Engine != "apple-speech" || it->State != "final" || it->ChunkID == t.ChunkID) continue;
        if (it->Final.empty()) continue;
        *earlierFinal = it->Final;
        break;
      }
    }
    return TranscriptPlace::live;
  }
  if (auto it = filing_.find(t.SessionID); it != filing_.end()) {
    mergeTranscript(it->second.transcripts, t);
    return TranscriptPlace::filing;
  }
  return TranscriptPlace::archive;
}

std::optional<double> Recording::addCost(const std::string& sessionID, double usd) {
  std::lock_guard lock(mu_);
  if (state_ == RecordingState::recording && sessionID == id_) return costUSD_ += usd;
  if (auto it = filing_.find(sessionID); it != filing_.end()) {
    it->second.costUSD += usd;
    return it->second.stopCostUSD + it->second.costUSD;
  }
  return std::nullopt;
}

std::shared_ptr<platform::Process> Recording::mic() const {
  std::lock_guard lock(mu_);
  return mic_;
}

RecordingSnapshot Recording::snapshot(bool withTranscripts) const {
  std::lock_guard lock(mu_);
  RecordingSnapshot s;
  s.state = state_;
  s.id = id_;
  s.category = category_;
  s.startedAt = startedAt_;
  s.startedMono = startedMono_;
  s.chunks = chunks_;
  s.costUSD = costUSD_;
  s.capturing = capturing_;
  s.captureError = captureError_;
  s.transcriptCount = transcripts_.size();
  if (withTranscripts) s.transcripts = transcripts_;
  return s;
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
