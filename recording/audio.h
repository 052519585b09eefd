// Audio helpers without side effects: chunk energy, the WAV wrapper, chunk
// file names and the audio tool's command lines.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artefacts.h"

namespace recording {

// 16 kHz mono signed 16-bit little-endian; one chunk is five seconds.
inline constexpr int kSampleRate = 16000;
inline constexpr size_t kChunkBytes = 160000;
inline constexpr int64_t kVoicedEnergy = 2000;

// Mean square of the samples (sum of squares / sample count, integer
// division). Zero for fewer than one sample.
int64_t chunkEnergy(std::string_view pcm);
inline bool isVoiced(int64_t energy) { return energy >= kVoicedEnergy; }

// A 44-byte RIFF header (16 kHz, mono, 16-bit) followed by the bytes unchanged.
std::string buildWAV(std::string_view pcm);

// "%04d.wav": 0001.wav, 0042.wav, 12345.wav.
std::string chunkFileName(int64_t chunk);
// The chunk number of a file named by its decimal digits (1 to 18 of them)
// and `suffix`, as "0003.wav" or "0003.queued"; nothing for other names.
std::optional<int64_t> chunkNumberOf(std::string_view name, std::string_view suffix);

// Object addresses and the upload command line are the artefact bucket's (core).
using core::s3ObjectAddress;
using core::s3UploadArgs;

// The audio tool's command lines. The DirectShow forms serve Windows; the
// PulseAudio form reads the default source on Linux.
std::vector<std::string> dshowListArgs();
std::vector<std::string> dshowCaptureArgs(const std::string& deviceName);
std::vector<std::string> pulseCaptureArgs();
// The first audio device named in the output of the DirectShow listing.
std::expected<std::string, std::string> parseDshowAudioName(const std::string& listing);

}  // namespace recording
