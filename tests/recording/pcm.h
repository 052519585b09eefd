// Audio made up in the tests, and the program set up with a stand-in
// microphone that plays it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tests/support/fake_hub.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace rectest {

inline constexpr size_t kChunk = 160000;
// A hub token that both the hub token lookup and the git-server token check accept.
inline const std::string kHubToken = "mrv_3c9e1f0a7b5d2468ace0";

std::string silence(size_t chunks);
// A square wave of the given amplitude (energy amplitude squared).
std::string tone(size_t chunks, int amplitude = 3000);

struct Mic {
  std::string pcm;
  bool hold = true;  // keep the stand-in alive after the audio, like a live microphone
};

// The program with a hub token, the fake hub and a stand-in microphone.
struct Recorder {
  Recorder(const std::string& hubURL, const Mic& mic, std::map<std::string, std::string> env = {},
           std::vector<std::string> args = {"-subprocess"});
  testsupport::TempDir files;  // the audio file, pid file, aws folder
  std::string pidFile() const { return files / "ffmpeg.pid"; }
  std::unique_ptr<testsupport::Program> program;
  testsupport::Program& p() { return *program; }
};

// The chunk number in a transcription request's file part, or -1.
long chunkOfRequest(const std::string& multipartBody);

// Splits "sessions.jsonl"-style text into lines (without their line feeds);
// the last element holds what follows the last line feed.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace rectest
