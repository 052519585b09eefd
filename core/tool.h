// The program's one central state record, shared by every handler and task.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "core/recording.h"
#include "core/transcript.h"

namespace core {

// Version check state; the updater fills it, "/health" reports its snapshot.
struct updaterState {
  std::mutex mu;
  std::string currentVersion;
  std::string latestVersion;
  bool updateReady = false;
  TimePoint lastChecked{};
  std::string lastError;
  bool checking = false;  // a check is running; another one is skipped meanwhile

  Json snapshot();
};

// One formatted event, shared read-only by every client's queue.
using EventMessage = std::shared_ptr<const std::string>;

// A bounded first-in-first-out queue of formatted events for one event-stream
// client. put() never waits: a full queue drops the message.
struct EventQueue {
  // Room for a burst: a hub that comes back sends the transcripts of every
  // chunk that waited for it at once, and a page that falls behind for a
  // moment must not lose lines of its live log. A client that stops reading
  // still holds at most this many shared messages.
  static constexpr size_t kCapacity = 256;

  bool tryPut(EventMessage msg);
  bool tryPut(const std::string& msg) { return tryPut(std::make_shared<const std::string>(msg)); }
  // Waits up to `timeout` for a message; false when none came (or closed).
  bool waitPop(EventMessage& out, std::chrono::milliseconds timeout);
  bool waitPop(std::string& out, std::chrono::milliseconds timeout);
  void close();
  size_t size();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EventMessage> items_;
  bool closed_ = false;
};

struct Tool;

// Services one feature offers another. Features link core only, so none calls
// another directly: the program's start-up fills these in before the server
// starts, and they are only read afterwards. One left empty is a service this
// program (or test) does without.
struct FeatureHooks {
  // Screen capture: the automatic screenshot after a transcribed chunk.
  std::function<void(Tool&, const std::string& sessionID, int64_t chunk)> autoScreenshot;
  // The game bridge: a running game build's screenshot filed into the
  // session's folder (its record), or why there is none.
  std::function<std::expected<Json, std::string>(Tool&)> gameScreenshot;
  // The game bridge: completes a game screenshot's record with the chunk and
  // note, announces it, prints its line and returns it.
  std::function<Json(Tool&, Json record, int64_t chunk, const std::string& note)> announceGameScreenshot;
};

struct Tool {
  // Written once before the server starts.
  std::string machine;
  std::string user;
  std::string store;
  std::shared_ptr<updaterState> updater;
  std::string sessionToken;

  // The hub token may be replaced at run time (token endpoint) while other
  // tasks read it, so it has a lock of its own.
  std::string token() const;
  void setToken(std::string t);

  // Recording state: the running session, its live transcripts and the
  // pipeline's health.
  Recording recording;

  // Settings.
  std::mutex settingsMu;
  bool saveAudio = false;
  bool saveToS3 = false;
  bool traceLogs = false;
  bool autoScreenshots = false;
  int64_t chatUnread = 0;
  std::string recognizerLang = "en-US";

  // What the features offer one another; set once at start-up.
  FeatureHooks hooks;

  // The spelling dictionary as JSON text; set once at start-up.
  std::string customSpelling;

  // Event-stream subscribers.
  std::mutex sseMu;
  std::list<std::shared_ptr<EventQueue>> sseClients;

 private:
  mutable std::mutex tokenMu_;
  std::string token_;
};

}  // namespace core
