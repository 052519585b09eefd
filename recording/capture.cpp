#include "recording/capture.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <filesystem>
#include <thread>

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

void uploadChunkToS3(const std::string& machine, const std::string& sessionID, const std::string& fileName,
                     const std::string& bytes, const std::string& contentType) {
  if (platform::lookPath("aws").empty()) {
    core::sayErr("[s3] aws CLI not found; skip upload");
    return;
  }
  std::string bucket = platform::getEnv("MORVA_TRANSCRIBE_S3_BUCKET");
  if (bucket.empty()) bucket = core::artefactBucket();
  std::string region = platform::getEnv("AWS_DEFAULT_REGION");
  if (region.empty()) region = "eu-west-1";
  std::string address = s3ObjectAddress(bucket, machine, sessionID, fileName);
  auto res = platform::runCommand(s3UploadArgs(address, region, contentType), {.input = bytes});
  if (!res) {
    core::sayErr("[s3] upload " + address + " failed: " + res.error() + " ");
    return;
  }
  if (res->exitCode != 0)
    core::sayErr("[s3] upload " + address + " failed: " + strf("exit status %d", res->exitCode) + " " + res->output);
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
      uploadChunkToS3(machine, sessionID, name, *wav, "audio/wav");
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
