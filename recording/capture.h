// Microphone capture: the audio tool's stream cut into five-second chunks,
// the energy gate, saved and uploaded chunk files, and the hand-off to
// transcription.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool.h"

namespace recording {

// The capture loop of one session; runs on its own thread until the
// session's token is cancelled or the audio stream ends. At the end a partly
// filled chunk of at least kLastWordsBytes is handled like a full one.
// `done` is cancelled when the loop has handed over its last chunk.
void captureMic(core::Tool& tool, std::shared_ptr<core::CancelToken> cancel, std::shared_ptr<core::CancelToken> done,
                const std::string& sessionID, const std::string& category);

// One second of audio: the shortest last chunk that is kept.
inline constexpr size_t kLastWordsBytes = 32000;

// The audio tool's capture command line for this platform: the PulseAudio
// default source on Linux; DirectShow's first audio device on Windows (found
// by dshowDefaultAudioName, which can fail).
std::expected<std::vector<std::string>, std::string> micFFmpegArgs();

// Runs the DirectShow device listing and returns the first audio device.
std::expected<std::string, std::string> dshowDefaultAudioName();

// The settings a chunk is handled with, read once per chunk.
struct ChunkSettings {
  bool saveAudio = false;
  bool saveToS3 = false;
};
ChunkSettings readChunkSettings(core::Tool& tool);

// One counted chunk that is to be kept and transcribed, from the microphone
// or an upload: uploaded to the bucket when `saveToS3`, and queued for the
// hub (its WAV file in the session's chunk folder stays after transcription
// when `saveAudio`). Only a plain session id names a folder or an object key.
void handleChunk(core::Tool& tool, const std::string& sessionID, const std::string& category, int64_t chunk,
                 std::shared_ptr<const std::string> wav, const ChunkSettings& settings);

// The loop's work for a voiced chunk: the WAV file, the console line and
// handleChunk. Split out so that the benchmark measures exactly this.
void handleVoicedChunk(core::Tool& tool, const std::string& sessionID, const std::string& category, int64_t chunk,
                       int64_t energy, std::string_view pcm, const ChunkSettings& settings);

}  // namespace recording
