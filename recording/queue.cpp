/*
 * Runs the transcription queue. One Queue object, started by the first push, owns a detached
 * dispatcher thread that, under mu_, takes chunks from the front of items_ and posts an attempt
 * for each on the "transcribe" task runner, up to a limit of requests in flight. An attempt reads
 * the chunk's WAV file, or uses bytes held in memory, and calls transcribeElevenLabs; finish
 * either removes the chunk's files or puts it back at the front with a problem and a backoff time.
 * Status changes reach the recording state and the page through a throttled publish. On disk a
 * chunk is an "NNNN.queued" marker plus its WAV file, written by queueVoicedChunk and picked up
 * again by loadQueuedChunks.
 */
#include "recording/queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/console.h"
#include "core/events.h"
#include "core/paths.h"
#include "core/sessions_file.h"
#include "core/settings.h"
#include "core/tasks.h"
#include "platform/files.h"
#include "platform/system.h"
#include "recording/audio.h"
#include "recording/filing.h"
#include "recording/transcribe.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace recording {

namespace {

class Queue {
 public:
  void push(core::Tool& tool, QueuedChunk item) {
    {
      std::lock_guard lock(mu_);
      // The first push binds the queue to this tool and starts the dispatcher; tools passed by
      // later pushes are not used.
      if (!tool_) start(tool);
      const bool inMemory = item.wavPath.empty();
      items_.push_back(std::move(item));
      // Only chunks without a file count toward the cap. The 257th one in memory drops the oldest
      // in-memory chunk, wherever it sits in the deque.
      if (inMemory && ++inMemory_ > kMaxChunksInMemory) dropOldestInMemory();
      dirty_ = true;
    }
    cv_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  void start(core::Tool& tool) {
    tool_ = &tool;
    // The environment value, in milliseconds, replaces the 60 s cap, and the first pause is
    // clamped to it: a cap of 500 ms makes every pause 500 ms.
    pauseCap_ = std::chrono::milliseconds(core::positiveEnvNumber("MORVA_HUB_RETRY_CAP_MS", pauseCap_.count()));
    firstPause_ = std::min(firstPause_, pauseCap_);
    pause_ = firstPause_;
    // The thread uses this object for as long as it runs, which is why theQueue never deletes it.
    std::thread([this] { dispatch(); }).detach();
  }

  void dropOldestInMemory() {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->wavPath.empty()) {
        core::sayErr(core::strf("[queue] dropped chunk %lld of %s: more than %zu chunks wait in memory",
                                static_cast<long long>(it->chunk), it->sessionID.c_str(), kMaxChunksInMemory));
        items_.erase(it);
        --inMemory_;
        return;
      }
    }
  }

  core::HubQueueStatus statusLocked() const {
    core::HubQueueStatus s;
    // Waiting includes chunks in flight: 3 queued and 2 in flight report waiting 5, inFlight 2.
    s.waiting = items_.size() + inFlight_;
    s.inFlight = inFlight_;
    s.problem = problem_;
    s.error = error_;
    auto now = std::chrono::steady_clock::now();
    // Rounded up, so 0.2 s left shows as 1 s, not 0.
    if (retryAt_ > now) s.retryInSeconds = std::chrono::ceil<std::chrono::seconds>(retryAt_ - now).count();
    return s;
  }

  // The page hears of a change at most every quarter second, and at once
  // when the kind of problem changes.
  void publish(std::unique_lock<std::mutex>& lock, bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && (!dirty_ || now - lastPublish_ < 250ms)) return;
    core::HubQueueStatus s = statusLocked();
    dirty_ = false;
    lastPublish_ = now;
    // An unchanged status is not sent again. The lock is released around setHubQueue and broadcast
    // so that other code never runs under mu_; it is held again before returning because the loop
    // reads shared state right after.
    if (s == published_) return;
    published_ = s;
    core::Tool& tool = *tool_;
    lock.unlock();
    tool.recording.setHubQueue(s);
    core::broadcast(tool, "hub_queue", core::toJSON(s.toJson()));
    lock.lock();
  }

  // Called with mu_ held. Only a change of problem kind forces a publish; new error text alone
  // waits for the normal throttle.
  void setProblem(const std::string& problem, const std::string& error) {
    bool changed = problem != problem_;
    problem_ = problem;
    error_ = error;
    dirty_ = true;
    forcePublish_ = forcePublish_ || changed;
  }

  void dispatch() {
    std::unique_lock lock(mu_);
    for (;;) {
      publish(lock, std::exchange(forcePublish_, false));
      if (stopped_) return;
      auto now = std::chrono::steady_clock::now();
      // The token is read on every pass, so a newly set token takes effect at the next wake, at
      // most one second later.
      const std::string token = tool_->token();
      bool paused = false;
      if (items_.empty()) {
        // With nothing queued or in flight, a leftover no_token problem is cleared.
        if (inFlight_ == 0 && problem_ == "no_token") setProblem("", "");
      } else if (token.empty()) {
        if (problem_ != "no_token") {
          core::sayErr("[queue] no hub token: chunks wait until one is set");
          setProblem("no_token", "no hub token");
        }
        paused = true;
      } else if (problem_ == "token_refused" && token == refusedToken_) {
        paused = true;
      } else if (retryAt_ > now) {
        paused = true;
      }
      if (!paused && problem_ == "no_token") setProblem("", "");
      // While the hub fails, one chunk at a time finds out whether it is back.
      const size_t limit = problem_ == "unreachable" || problem_ == "hub_error" ? 1 : kMaxInFlight;
      if (!paused && !items_.empty() && inFlight_ < limit) {
        QueuedChunk item = std::move(items_.front());
        items_.pop_front();
        if (item.wavPath.empty()) --inMemory_;
        ++inFlight_;
        dirty_ = true;
        lock.unlock();
        // The token captured is the one seen at dispatch; the item is copied into the task and
        // moved from there into attempt.
        bool posted = core::tasks().post("transcribe", [this, item, token]() mutable { attempt(std::move(item), token); });
        lock.lock();
        if (!posted) {  // the runner is shutting down: the chunk stays queued
          --inFlight_;
          items_.push_front(std::move(item));
          // Setting stopped_ makes the next pass return, ending the dispatcher.
          stopped_ = true;
        }
        // Loops without waiting, so several chunks can be dispatched in a row up to the limit.
        continue;
      }
      // Wake for new chunks, a retry time, a token change, or a status to publish.
      std::chrono::milliseconds wake = 1s;
      // The wait ends early at the retry time, or after 250 ms when a status is due to be
      // published.
      if (retryAt_ > now) wake = std::min<std::chrono::milliseconds>(wake, std::chrono::ceil<std::chrono::milliseconds>(retryAt_ - now));
      if (dirty_) wake = std::min<std::chrono::milliseconds>(wake, 250ms);
      cv_.wait_for(lock, wake);
    }
  }

  void attempt(QueuedChunk item, const std::string& token) {
    core::Tool& tool = *tool_;
    HubAttempt result;
    std::shared_ptr<const std::string> wav = item.wav;
    // A file-backed chunk is read only when its turn comes. If the file is gone, the default
    // result (done) goes to finish, so the chunk is dropped and its marker removed rather than
    // retried.
    if (!wav) {
      auto bytes = platform::readFile(item.wavPath);
      if (!bytes) {
        core::sayErr(core::strf("[queue] chunk %lld of %s is gone: ", static_cast<long long>(item.chunk),
                                item.sessionID.c_str()) + bytes.error());
        finish(item, result);
        return;
      }
      wav = std::make_shared<const std::string>(std::move(*bytes));
    }
    result = transcribeElevenLabs(tool, item.sessionID, item.category, item.chunk, *wav, token);
    // Releases the bytes before finish, which may put the item back on the queue.
    wav.reset();
    finish(item, result);
  }

  void finish(QueuedChunk& item, const HubAttempt& result) {
    if (result.kind == HubAttempt::done) {
      std::error_code ec;
      // The marker goes only once the hub has answered, so a restart does not send the chunk
      // again; the WAV file goes too unless audio is being kept.
      if (!item.markerPath.empty()) fs::remove(item.markerPath, ec);
      if (item.removeWav && !item.wavPath.empty()) fs::remove(item.wavPath, ec);
    }
    {
      std::lock_guard lock(mu_);
      --inFlight_;
      dirty_ = true;
      if (result.kind == HubAttempt::done) {
        if (!problem_.empty()) setProblem("", "");  // the hub answers, with this token
        // Any success resets the backoff to its first pause.
        pause_ = firstPause_;
      } else {
        if (result.kind == HubAttempt::refused) {
          if (problem_ != "token_refused")
            core::sayErr("[queue] the hub refused the token (" + result.error +
                         "): transcription paused until a new token is set");
          // The refused token is stored so that dispatch stays paused until the token changes.
          refusedToken_ = tool_->token();
        } else {
          retryAt_ = std::chrono::steady_clock::now() + pause_;
          // The pause doubles after each failure: 1 s, 2 s, 4 s and so on, up to the cap of 60 s.
          pause_ = std::min(pause_ * 2, pauseCap_);
        }
        setProblem(result.problem, result.error);
        if (item.wavPath.empty()) ++inMemory_;
        // The chunk goes back at the front, keeping its place in order; this re-entry does not
        // apply the in-memory cap.
        items_.push_front(std::move(item));
      }
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  core::Tool* tool_ = nullptr;
  std::deque<QueuedChunk> items_;
  size_t inMemory_ = 0;
  size_t inFlight_ = 0;
  bool stopped_ = false;
  std::string problem_, error_;
  std::string refusedToken_;
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::milliseconds firstPause_ = 1s, pauseCap_ = 60s, pause_ = 1s;
  bool dirty_ = false, forcePublish_ = false;
  std::chrono::steady_clock::time_point lastPublish_{};
  core::HubQueueStatus published_;
};

Queue& theQueue() {
  static Queue* q = new Queue();  // the dispatcher may outlive static destruction
  return *q;
}

// The marker says what the chunk's file is for after a restart.
struct Marker {
  // Used for a marker that cannot be read or leaves a field out.
  std::string category = "working";
  bool keepWav = true;  // when in doubt, the audio stays
};

std::string markerText(const std::string& category, bool keepWav) {
  return core::toJSON(core::jsonMap({{"category", category}, {"keep_wav", keepWav}}));
}

// Nothing when the marker cannot be read; defaults for what it does not say.
std::optional<Marker> readMarker(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return std::nullopt;
  Marker m;
  if (auto j = core::parseJSON(*text); j && j->is_object()) {
    if (std::string c = core::jsonString(*j, "category"); !c.empty()) m.category = c;
    if (auto k = j->find("keep_wav"); k != j->end() && k->is_boolean()) m.keepWav = k->get<bool>();
  }
  return m;
}

}  // namespace

// Chunk 7 gives "0007.queued"; numbers past four digits are written in full.
std::string queueMarkerName(int64_t chunk) { return core::strf("%04lld.queued", static_cast<long long>(chunk)); }

void queueChunk(core::Tool& tool, QueuedChunk chunk) { theQueue().push(tool, std::move(chunk)); }

void stopQueue() { theQueue().stop(); }


void queueVoicedChunk(core::Tool& tool, const std::string& sessionID, const std::string& category, int64_t chunk,
                      std::shared_ptr<const std::string> wav, bool keepWav) {
  QueuedChunk item;
  item.sessionID = sessionID;
  item.category = category;
  item.chunk = chunk;
  std::string failure;
  if (auto dir = core::sessionChunkDir(tool.store, sessionID); !dir) {
    failure = "invalid session id: " + dir.error();
  } else {
    // The marker first: a WAV file without one is a saved chunk, never a
    // queued one, so a kill between the two writes loses only this chunk.
    std::error_code ec;
    // Permissions are set only when the folder was just created.
    if (fs::create_directories(*dir, ec)) fs::permissions(*dir, fs::perms(0755), ec);
    const std::string marker = (fs::path(*dir) / queueMarkerName(chunk)).string();
    const std::string wavPath = (fs::path(*dir) / chunkFileName(chunk)).string();
    if (auto m = platform::writeFileAtomic(marker, markerText(category, keepWav), 0644); !m) {
      failure = m.error();
    } else if (auto w = platform::writeFileAtomic(wavPath, *wav, 0644); !w) {
      // Removing the marker keeps it from pointing at a WAV file that was never written.
      fs::remove(marker, ec);
      failure = w.error();
    } else {
      item.markerPath = marker;
      item.wavPath = wavPath;
      item.removeWav = !keepWav;
    }
  }
  if (item.wavPath.empty()) {
    // Only memory holds the chunk now: a restart would lose it.
    if (sessionID.empty() || core::isPlainName(sessionID)) {
      const std::string error = "chunks of " + sessionID + " cannot be written: " + failure;
      // The error is logged and broadcast only when its text changes, not for every chunk of a
      // failing session.
      if (tool.recording.storeError() != error) {
        core::sayErr("[queue] " + error + "; they wait in memory");
        tool.recording.setStoreError(error);
        core::broadcast(tool, "store_error", core::toJSON(core::jsonMap({{"error", error}})));
      }
    }
    item.wav = std::move(wav);
  } else if (!tool.recording.storeError().empty()) {
    tool.recording.setStoreError("");
    core::broadcast(tool, "store_error", core::toJSON(core::jsonMap({{"error", ""}})));
  }
  queueChunk(tool, std::move(item));
}

void forgetQueuedChunk(const std::string& dir, int64_t chunk) {
  const fs::path marker = fs::path(dir) / queueMarkerName(chunk);
  auto m = readMarker(marker.string());
  // An unreadable marker leaves both files in place.
  if (!m) return;
  std::error_code ec;
  fs::remove(marker, ec);
  // A marker without a boolean keep_wav keeps the audio.
  if (!m->keepWav) fs::remove(fs::path(dir) / chunkFileName(chunk), ec);
}

size_t loadQueuedChunks(core::Tool& tool) {
  std::vector<QueuedChunk> found;
  for (const auto& [sessionID, dir] : core::sessionChunkDirs(tool.store)) {
    std::error_code ec;
    // A session still marked as recording belongs to another copy of the
    // program that shares this store: its chunks are its own.
    if (fs::exists(fs::path(dir) / kSessionMarkerName, ec)) continue;
    for (fs::directory_iterator f(dir, ec), end; !ec && f != end; f.increment(ec)) {
      const auto chunk = chunkNumberOf(f->path().filename().string(), ".queued");
      // Files that do not match the marker pattern, and chunk numbers of zero or below, are
      // ignored.
      if (!chunk || *chunk <= 0) continue;
      const fs::path wavPath = fs::path(dir) / chunkFileName(*chunk);
      std::error_code wec;
      if (!fs::is_regular_file(fs::symlink_status(wavPath, wec))) {
        fs::remove(f->path(), wec);  // the kill came between the marker and the file
        continue;
      }
      // An unreadable marker gets the defaults, so the audio is kept.
      const Marker m = readMarker(f->path().string()).value_or(Marker{});
      QueuedChunk item;
      item.sessionID = sessionID;
      item.category = m.category;
      item.chunk = *chunk;
      item.wavPath = wavPath.string();
      item.markerPath = f->path().string();
      item.removeWav = !m.keepWav;
      found.push_back(std::move(item));
    }
  }
  // Directory order is unspecified; sorting by session and then chunk number sends each session's
  // chunks in recording order.
  std::sort(found.begin(), found.end(), [](const QueuedChunk& a, const QueuedChunk& b) {
    return a.sessionID != b.sessionID ? a.sessionID < b.sessionID : a.chunk < b.chunk;
  });
  for (auto& item : found) queueChunk(tool, std::move(item));
  if (!found.empty())
    core::sayOut(core::strf("[queue] %zu chunks from an earlier run wait for the hub", found.size()));
  return found.size();
}

}  // namespace recording
