// The recording state: the running session, its chunk count, cost, capture
// process and live transcript list, the sessions that are being filed, and
// what the transcription pipeline reports about itself. Recording writes it;
// every other reader takes a snapshot. One lock guards all of it and is held
// for memory work only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "core/transcript.h"

namespace platform {
class Process;
}

namespace core {

// Cancellation shared by a recording session's tasks.
struct CancelToken {
  void cancel();
  bool cancelled() const;
  // Waits up to `timeout`; true when cancelled.
  bool waitFor(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

enum class RecordingState { idle, recording };
// "idle" or "recording", as "/health" and the status replies write it.
const char* stateName(RecordingState s);

// One copy of the recording state, for the readers that report it.
struct RecordingSnapshot {
  RecordingState state = RecordingState::idle;
  std::string id;
  std::string category;
  TimePoint startedAt{};
  std::chrono::steady_clock::time_point startedMono{};
  int64_t chunks = 0;
  double costUSD = 0;
  bool capturing = false;
  std::string captureError;
  size_t transcriptCount = 0;
  std::vector<Transcript> transcripts;  // filled only when asked for
};

// What the transcription queue reports: chunks not yet transcribed (those in
// flight included), the last failure and what kind it was.
struct HubQueueStatus {
  size_t waiting = 0;
  size_t inFlight = 0;
  std::string problem;  // "", "no_token", "token_refused", "unreachable", "hub_error"
  std::string error;
  int64_t retryInSeconds = 0;

  bool operator==(const HubQueueStatus&) const = default;
  Json toJson() const;
};

// A session that has stopped and whose record is being written: transcripts
// that arrive meanwhile are kept here for the record.
struct FilingSession {
  std::vector<Transcript> transcripts;
};

// Where a transcript went.
enum class TranscriptPlace {
  live,     // the running session's list
  filing,   // a stopped session whose record is being written
  archive,  // a session already filed: the caller updates its record
};

class Recording {
 public:
  // The running session's id and category, or nothing when idle.
  struct Running {
    std::string id;
    std::string category;
  };

  // Makes the session the running one; returns the running session's id
  // instead when one is already recording.
  std::optional<std::string> begin(const std::string& id, const std::string& category, TimePoint startedAt,
                                   std::chrono::steady_clock::time_point startedMono,
                                   std::shared_ptr<CancelToken> cancel);

  // Ends the running session: the state becomes idle, the session is kept as
  // filing until finishFiling, and the snapshot (with transcripts), the
  // cancel token and the capture process are handed back.
  struct Ended {
    RecordingSnapshot snapshot;
    std::shared_ptr<CancelToken> cancel;
    std::shared_ptr<platform::Process> mic;
  };
  std::optional<Ended> end();

  // Transcripts that reached a filing session since end(); the
  // session stops being filing: from now on its transcripts go to the archive.
  FilingSession finishFiling(const std::string& id);
  // The running session's capture process, if it has one.
  std::shared_ptr<platform::Process> mic() const;

  std::optional<Running> running() const;
  bool isRunning(const std::string& id) const;
  // Counts one chunk of the running session; 0 when `id` is not running.
  int64_t countChunk(const std::string& id);
  // Counts one chunk of whatever session runs, and names it; 0 when idle.
  int64_t countChunk(Running* out);

  // The capture process, or the reason capture is not running. Ignored when
  // `id` is no longer the running session.
  void setCapture(const std::string& id, std::shared_ptr<platform::Process> mic);
  void setCaptureError(const std::string& id, const std::string& error);

  // Stores a transcript of session t.SessionID: in the running session's
  // list (replacing the entry of the same engine and chunk id), in a filing
  // session, or nowhere (archive). For a final of the apple recogniser in the
  // running session, `earlierFinal` gets the latest earlier final of that
  // recogniser (another utterance), whose repeated words the caller trims.
  TranscriptPlace addTranscript(const Transcript& t, std::string* earlierFinal = nullptr);
  // Adds a chunk's cost to the running session and returns its cost so far;
  // nothing when `sessionID` is not running.
  std::optional<double> addCost(const std::string& sessionID, double usd);

  RecordingSnapshot snapshot(bool withTranscripts) const;
  // The running session's transcripts (empty when idle).
  std::vector<Transcript> liveTranscripts() const;

  // The pipeline's health, reported by "/health" and the page.
  void setHubQueue(const HubQueueStatus& s);
  HubQueueStatus hubQueue() const;
  void setStoreError(const std::string& error);
  std::string storeError() const;

 private:
  bool isRunningLocked(const std::string& id) const { return s_.state == RecordingState::recording && s_.id == id; }

  mutable std::mutex mu_;
  // The running (or last) session, but for its live list, which is kept
  // apart so that a copy without it copies no transcripts.
  RecordingSnapshot s_;
  std::vector<Transcript> transcripts_;
  std::shared_ptr<platform::Process> mic_;
  std::shared_ptr<CancelToken> cancel_;
  std::map<std::string, FilingSession> filing_;
  HubQueueStatus hubQueue_;
  std::string storeError_;
};

// Replaces the entry with the same engine and chunk id, or appends.
// True when it was appended.
bool mergeTranscript(std::vector<Transcript>& list, const Transcript& t);

}  // namespace core
