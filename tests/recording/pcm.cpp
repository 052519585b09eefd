#include "tests/recording/pcm.h"

#include <regex>

namespace rectest {

std::string silence(size_t chunks) { return std::string(chunks * kChunk, '\0'); }

std::string tone(size_t chunks, int amplitude) {
  std::string out(chunks * kChunk, '\0');
  for (size_t i = 0; i < out.size() / 2; ++i) {
    // Samples 0–19 get -amplitude and samples 20–39 get +amplitude, so the wave repeats every 40
    // samples.
    int16_t s = static_cast<int16_t>(((i / 20) % 2) ? amplitude : -amplitude);
    // The low byte is stored before the high byte.
    out[2 * i] = static_cast<char>(s & 0xFF);
    out[2 * i + 1] = static_cast<char>((s >> 8) & 0xFF);
  }
  return out;
}

Recorder::Recorder(const std::string& hubURL, const Mic& mic, std::map<std::string, std::string> env,
                   std::vector<std::string> args) {
  testsupport::writeFile(files / "mic.pcm", mic.pcm);
  testsupport::ProgramOptions opts;
  opts.args = std::move(args);
  opts.env = {
      {"MORVA_TOKEN", kHubToken},
      {"FAKE_FFMPEG_PCM", files / "mic.pcm"},
      {"FAKE_FFMPEG_HOLD", mic.hold ? "1" : "0"},
      {"FAKE_FFMPEG_PIDFILE", pidFile()},
      {"FAKE_AWS_DIR", files.path},
  };
  // Caller entries override these defaults, so a test can blank MORVA_TOKEN.
  for (auto& [k, v] : env) opts.env[k] = v;
  program = std::make_unique<testsupport::Program>(hubURL, opts);
}

long chunkOfRequest(const std::string& body) {
  static const std::regex name(R"re(filename="chunk(\d+)\.wav")re");
  std::smatch m;
  // Only the first filename match counts.
  if (!std::regex_search(body, m, name)) return -1;
  return std::stol(m[1].str());
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  // The tail is always pushed, so "a\nb\n" gives {"a","b",""} and empty text gives {""}.
  out.push_back(text.substr(start));
  return out;
}

}  // namespace rectest
