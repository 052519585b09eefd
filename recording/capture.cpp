#include "recording/capture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <filesystem>
#include <thread>

#include "core/artefacts.h"
#include "core/events.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/sessions_file.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "recording/audio.h"
#include "core/console.h"
#include "recording/sessions.h"
#include "recording/filing.h"
#include "recording/queue.h"
#include "recording/transcribe.h"
#include "core/tasks.h"

namespace fs = std::filesystem;

namespace recording {

using core::strf;

std::expected<std::string, std::string> dshowDefaultAudioName() {
  // The listing run always fails (it has no real input); only its text counts.
  auto res = platform::runCommand(dshowListArgs());
  if (!res) return std::unexpected(res.error());
  return parseDshowAudioName(res->output);
}

std::expected<std::vector<std::string>, std::string> micFFmpegArgs() {
#if defined(_WIN32)
  auto name = dshowDefaultAudioName();
  if (!name) return std::unexpected(name.error());
  return dshowCaptureArgs(*name);
#else
  return pulseCaptureArgs();
#endif
}

ChunkSettings readChunkSettings(core::Tool& tool) {
  std::lock_guard lock(tool.settingsMu);
  return {.saveAudio = tool.saveAudio, .saveToS3 = tool.saveToS3};
}

void handleChunk(core::Tool& tool, const std::string& sessionID, const std::string& category, int64_t chunk,
                 std::shared_ptr<const std::string> wav, const ChunkSettings& settings) {
  // The id may come from a request: it names an object key only when it
  // passes the path rule (the queue applies the same rule to its folder).
  if (settings.saveToS3 && core::isPlainName(sessionID)) {
    const std::string name = chunkFileName(chunk);
    bool posted = core::tasks().post("upload", [machine = tool.machine, sessionID, name, wav] {
      core::uploadToArtefactBucket(machine, sessionID, name, *wav, "audio/wav");
    });
    if (!posted) core::sayErr("[s3] too many uploads waiting; " + name + " of " + sessionID + " not uploaded");
  }
  queueVoicedChunk(tool, sessionID, category, chunk, std::move(wav), settings.saveAudio);
}

void handleVoicedChunk(core::Tool& tool, const std::string& sessionID, const std::string& category, int64_t chunk,
                       int64_t energy, std::string_view pcm, const ChunkSettings& settings) {
  // One WAV file per chunk, shared by everything that uses it.
  auto wav = std::make_shared<const std::string>(buildWAV(pcm));
  core::sayOut(strf("  %s  %s chunk %lld  rms=%lld  (audio saved)", core::clockHMS(core::Clock::now()).c_str(),
                    sessionID.c_str(), static_cast<long long>(chunk), static_cast<long long>(energy)));
  handleChunk(tool, sessionID, category, chunk, std::move(wav), settings);
}

namespace {

// The last lines the audio tool wrote on its standard error: why it failed.
class ErrorTail {
 public:
  static constexpr size_t kLines = 6, kLineBytes = 400;

  void add(std::string_view text) {
    std::lock_guard lock(mu_);
    for (char c : text) {
      if (c == '\r' || c == '\n') {
        flush();
      } else if (partial_.size() < kLineBytes) {
        partial_ += c;
      }
    }
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    flush();
    return {lines_.begin(), lines_.end()};
  }

 private:
  void flush() {
    std::string line = core::trim(partial_);
    partial_.clear();
    if (line.empty()) return;
    lines_.push_back(line);
    if (lines_.size() > kLines) lines_.pop_front();
  }
  std::mutex mu_;
  std::string partial_;
  std::deque<std::string> lines_;
};

// Capture is not running for the session: the console, the running state in
// "/health" and an event for the control page all say why.
void reportCaptureFailure(core::Tool& tool, const std::string& sessionID, const std::string& reason,
                          const std::vector<std::string>& toolLines) {
  std::string error = reason;
  for (const auto& l : toolLines) {
    core::sayErr("[mic] ffmpeg: " + l);
    error += "; " + l;
  }
  if (!tool.recording.isRunning(sessionID)) return;
  tool.recording.setCaptureError(sessionID, error);
  core::broadcast(tool, "capture_error",
                  core::toJSON(core::jsonMap({{"error", error}, {"session_id", sessionID}})));
}

// The microphone level for the page's meter, from the samples already read:
// at most about four times a second, over the last quarter second of audio.
// level = clamp((dBFS + 60) / 60), two decimals; digital silence is 0.
class LevelMeter {
 public:
  explicit LevelMeter(core::Tool& tool) : tool_(tool) {}

  void feed(std::string_view bytes) {
    for (char b : bytes) {
      if (low_ < 0) {
        low_ = static_cast<unsigned char>(b);
        continue;
      }
      const int16_t sample = static_cast<int16_t>(static_cast<uint16_t>(low_ | (static_cast<unsigned char>(b) << 8)));
      low_ = -1;
      sumSquares_ += static_cast<double>(sample) * sample;
      if (++samples_ < kWindow) continue;
      send(level(sumSquares_ / static_cast<double>(samples_)));
      sumSquares_ = 0;
      samples_ = 0;
    }
  }
  // The meter falls to zero when capture ends.
  void stop() { publish(0); }

 private:
  static constexpr size_t kWindow = 4000;  // samples: 250 ms at 16 kHz
  static constexpr auto kMinGap = std::chrono::milliseconds(200);  // a burst of buffered audio sends one level

  static double level(double meanSquare) {
    if (meanSquare <= 0) return 0;
    const double dbfs = 20 * std::log10(std::sqrt(meanSquare) / 32768.0);
    return std::round(std::clamp((dbfs + 60) / 60, 0.0, 1.0) * 100) / 100;
  }
  void send(double value) {
    const auto now = std::chrono::steady_clock::now();
    if (sent_ && now - last_ < kMinGap) return;
    sent_ = true;
    last_ = now;
    publish(value);
  }
  void publish(double value) { core::broadcast(tool_, "level", core::toJSON(core::jsonMap({{"level", value}}))); }

  core::Tool& tool_;
  int low_ = -1;  // the first byte of a sample split between two reads
  double sumSquares_ = 0;
  size_t samples_ = 0;
  bool sent_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

void captureMic(core::Tool& tool, std::shared_ptr<core::CancelToken> cancel, std::shared_ptr<core::CancelToken> done,
                const std::string& sessionID, const std::string& category) {
  struct Done {
    std::shared_ptr<core::CancelToken> token;
    ~Done() {
      if (token) token->cancel();
    }
  } doneOnReturn{done};

  auto args = micFFmpegArgs();
  if (!args) {
    core::sayErr("[mic] device detect failed: " + args.error());
    reportCaptureFailure(tool, sessionID, "device detect failed: " + args.error(), {});
    return;
  }
  platform::ProcessOptions opts;
  opts.pipeStdout = true;
  opts.stderrMode = platform::StderrMode::pipe;
  opts.dieWithParent = true;  // never outlives the program
  auto started = platform::startProcess(*args, opts);
  if (!started) {
    core::sayErr("[mic] ffmpeg start failed: " + started.error());
    reportCaptureFailure(tool, sessionID, "ffmpeg start failed: " + started.error(), {});
    return;
  }
  std::shared_ptr<platform::Process> proc = std::move(*started);
  auto tail = std::make_shared<ErrorTail>();
  std::thread errReader([proc, tail] {
    char buf[4096];
    for (long n; (n = proc->readStderr(buf, sizeof buf)) > 0;) tail->add(std::string_view(buf, static_cast<size_t>(n)));
  });

  // The process is bound to the session: when the token is cancelled it is
  // killed, which also ends a read that is waiting for the next bytes.
  std::atomic<bool> loopDone{false};
  std::thread watcher([cancel, proc, &loopDone] {
    while (!loopDone.load()) {
      if (cancel->waitFor(std::chrono::milliseconds(200))) {
        proc->kill();
        return;
      }
    }
  });
  auto finish = [&] {
    loopDone = true;
    watcher.join();
    proc->wait();
    errReader.join();  // the pipe closes when the process has ended
  };

  // A stop that came before the process started has already ended the
  // session; the handle then belongs to no session and is ended below.
  tool.recording.setCapture(sessionID, proc);
  core::sayOut("[mic] capturing for " + sessionID);

  // Counts a chunk and, when it is voiced, hands it on.
  auto handle = [&](std::string_view pcm) {
    const int64_t energy = chunkEnergy(pcm);
    // Chunks of a session that has already stopped are not counted into the next one.
    const int64_t chunk = tool.recording.countChunk(sessionID);
    if (chunk == 0) return;
    updateSessionMarker(tool, sessionID);
    if (isVoiced(energy)) handleVoicedChunk(tool, sessionID, category, chunk, energy, pcm, readChunkSettings(tool));
  };

  std::string buf(kChunkBytes, '\0');
  bool saidCancelled = false;
  LevelMeter meter(tool);
  for (;;) {
    if (!saidCancelled && cancel->cancelled()) {
      saidCancelled = true;
      // Stopped between two chunks: what the tool wrote since the last full
      // chunk is still read below, so the last words are kept.
      core::sayOut("[mic] cancelled \xE2\x80\x94 exiting capture loop");
      proc->kill();
    }
    size_t have = 0;
    std::string streamError;
    while (have < kChunkBytes) {
      long n = proc->readStdout(buf.data() + have, kChunkBytes - have);
      if (n < 0) {
        streamError = "read error";
        break;
      }
      if (n == 0) {
        streamError = have == 0 ? "EOF" : "unexpected EOF";
        break;
      }
      meter.feed(std::string_view(buf.data() + have, static_cast<size_t>(n)));
      have += static_cast<size_t>(n);
    }
    if (have == kChunkBytes) {
      handle(buf);
      continue;
    }
    // The stream ended (a stop kills the tool): a last chunk of a second or
    // more is handled like a full one, whole samples only.
    if (have >= kLastWordsBytes) handle(std::string_view(buf).substr(0, have & ~size_t{1}));
    if (!saidCancelled) core::sayErr("[mic] stream ended: " + streamError);
    meter.stop();
    finish();
    if (!cancel->cancelled()) {
      int code = proc->wait();
      reportCaptureFailure(tool, sessionID, strf("stream ended: %s (ffmpeg exit status %d)", streamError.c_str(), code),
                           tail->lines());
    }
    return;
  }
}

}  // namespace recording
