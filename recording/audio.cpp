/*
 * Stateless helpers for 16 kHz mono 16-bit audio. They compute a chunk's mean-square energy from
 * little-endian samples, wrap raw PCM in a WAV header, and map chunk numbers to zero-padded file
 * names and back. They also build the ffmpeg argument vectors for capture and for the DirectShow
 * device listing, and pull the first audio device name out of that listing's text.
 */
#include "recording/audio.h"

#include <regex>

#include "core/text.h"

namespace recording {

// An odd trailing byte is dropped by the division by two. Example: samples 100 and -100 give
// (10000 + 10000) / 2 = 10000.
int64_t chunkEnergy(std::string_view pcm) {
  const size_t samples = pcm.size() / 2;
  if (samples == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(pcm.data());
  int64_t sum = 0;
  for (size_t i = 0; i < samples; ++i) {
    // Low byte first; the cast through int16_t restores the sign, and even -32768 squared fits
    // easily in int64_t.
    const int64_t s = static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
    sum += s * s;
  }
  return sum / static_cast<int64_t>(samples);
}

namespace {
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
}  // namespace

std::string buildWAV(std::string_view pcm) {
  const auto dataLen = static_cast<uint32_t>(pcm.size());
  std::string out;
  out.reserve(44 + pcm.size());
  out += "RIFF";
  // The RIFF size counts everything after this field: 36 header bytes plus the data, so a
  // 160000-byte chunk gives 160036.
  putU32(out, dataLen + 36);
  out += "WAVE";
  out += "fmt ";
  putU32(out, 16);
  putU16(out, 1);                    // PCM
  putU16(out, 1);                    // mono
  putU32(out, kSampleRate);          // samples per second
  // 16000 samples times 2 bytes gives 32000 bytes per second.
  putU32(out, kSampleRate * 2);      // bytes per second
  putU16(out, 2);                    // bytes per frame
  putU16(out, 16);                   // bits per sample
  out += "data";
  putU32(out, dataLen);
  out.append(pcm.data(), pcm.size());
  return out;
}

// Pads to at least four digits; larger numbers simply grow, as 12345.wav.
std::string chunkFileName(int64_t chunk) { return core::strf("%04lld.wav", static_cast<long long>(chunk)); }

std::optional<int64_t> chunkNumberOf(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - suffix.size());
  // At most 18 digits keeps n * 10 + digit below the int64_t maximum (eighteen nines is under
  // 9.22e18), so no overflow check is needed.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::vector<std::string> dshowListArgs() {
  return {"ffmpeg", "-hide_banner", "-f", "dshow", "-list_devices", "true", "-i", "dummy"};
}

std::vector<std::string> dshowCaptureArgs(const std::string& deviceName) {
  return {"ffmpeg", "-f",  "dshow", "-i", "audio=" + deviceName, "-hide_banner", "-loglevel", "warning",
          "-ar",    "16000", "-ac",  "1",  "-f",                  "s16le",        "-"};
}

std::vector<std::string> pulseCaptureArgs() {
  return {"ffmpeg", "-f",  "pulse", "-i", "default", "-hide_banner", "-loglevel", "warning",
          "-ar",    "16000", "-ac", "1",  "-f",      "s16le",        "-"};
}

// Matches a line such as [dshow @ ...] "Name" (audio) and captures the quoted name; only the first
// match counts.
std::expected<std::string, std::string> parseDshowAudioName(const std::string& listing) {
  static const std::regex device(R"re(\[dshow @[^\]]+\]\s+"([^"]+)"\s+\(audio\))re");
  std::smatch m;
  if (std::regex_search(listing, m, device)) return m[1].str();
  return std::unexpected("no audio device found in ffmpeg -list_devices output");
}

}  // namespace recording
