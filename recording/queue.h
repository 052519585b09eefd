// The transcription queue: every voiced chunk waits here, on disk when its
// session folder can be written, until the hub has transcribed it. Failures
// that may pass (the hub unreachable, a 5xx or 429 answer, no hub token) keep
// the chunk queued and retry it with a growing pause; a refused token pauses
// the queue until the token changes. Chunks left at exit are taken up again
// at the next start. At most kMaxInFlight requests run at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/tool.h"

namespace recording {

inline constexpr size_t kMaxInFlight = 4;
// Chunks held in memory (their folder could not be written) beyond this are
// dropped oldest first, so that a long outage cannot exhaust memory.
inline constexpr size_t kMaxChunksInMemory = 256;

struct QueuedChunk {
  std::string sessionID;
  std::string category;
  int64_t chunk = 0;
  std::string wavPath;                     // read when its turn comes; empty when held in memory
  std::shared_ptr<const std::string> wav;  // the bytes when there is no file
  std::string markerPath;                  // "NNNN.queued": removed once the hub has answered
  bool removeWav = false;                  // the file exists only for the queue
};

// How one attempt ended.
struct HubAttempt {
  enum Kind { done, retry, refused } kind = done;
  std::string problem;  // "unreachable", "hub_error", "token_refused"
  std::string error;    // "connection refused", "HTTP 503", ...
};

// Queues one chunk and wakes the dispatcher (started on first use).
void queueChunk(core::Tool& tool, QueuedChunk chunk);

// Writes a voiced chunk of `sessionID` where the queue keeps it (the marker,
// then the WAV file, both in the session's chunk folder) and queues it. When
// the folder cannot be written the bytes stay in memory and the store error
// says why. `keepWav`: the WAV file stays after transcription (saving audio).
void queueVoicedChunk(core::Tool& tool, const std::string& sessionID, const std::string& category, int64_t chunk,
                      std::shared_ptr<const std::string> wav, bool keepWav);

// Takes up the chunks that an earlier run left queued (their markers); returns
// how many.
size_t loadQueuedChunks(core::Tool& tool);

// Takes a chunk off the disk queue of its folder without sending it (its
// transcript is known already): the marker goes, and the WAV file with it
// unless audio was being saved.
void forgetQueuedChunk(const std::string& dir, int64_t chunk);

// Stops starting requests (shutdown); those under way go on.
void stopQueue();

// "NNNN.queued"
std::string queueMarkerName(int64_t chunk);

}  // namespace recording
