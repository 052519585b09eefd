// Microphone capture: the audio tool's stream cut into five-second chunks,
// the energy gate, saved and uploaded chunk files, and the hand-off to
// transcription.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/tool.h"

namespace recording {

// The capture loop of one session; runs on its own task until the session's
// token is cancelled or the audio stream ends.
void captureMic(core::Tool& tool, std::shared_ptr<core::CancelToken> cancel, const std::string& sessionID,
                const std::string& category);

// The audio tool's capture command line for this platform: the PulseAudio
// default source on Linux; DirectShow's first audio device on Windows (found
// by dshowDefaultAudioName, which can fail).
std::expected<std::vector<std::string>, std::string> micFFmpegArgs();

// Runs the DirectShow device listing and returns the first audio device.
std::expected<std::string, std::string> dshowDefaultAudioName();

// What the loop does with one full chunk after counting it. Split out so that
// the benchmark measures exactly the loop's per-chunk work.
struct ChunkSettings {
  bool saveAudio = false;
  bool saveToS3 = false;
  bool transcribe = false;
};
void handleVoicedChunk(core::Tool& tool, const std::string& sessionID, const std::string& category, int64_t chunk,
                       int64_t energy, const std::string& pcm, const ChunkSettings& settings);

// Keeps a chunk's WAV file as the settings say: written into the session's
// chunk folder when `saveAudio`, uploaded on a task of its own when
// `saveToS3`. Only a plain session id names a folder or an object key.
void saveAndUploadChunk(const core::Tool& tool, const std::string& sessionID, int64_t chunk, const std::string& wav,
                        bool saveAudio, bool saveToS3);

// Uploads one object to the artefact bucket with the aws tool; blocks until
// the tool ends and reports failures on the console only.
void uploadChunkToS3(const std::string& machine, const std::string& sessionID, const std::string& fileName,
                     const std::string& bytes, const std::string& contentType = "audio/wav");

}  // namespace recording
