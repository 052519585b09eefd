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
#include "recording/transcribe.h"

namespace fs = std::filesystem;

namespace recording {

using core::strf;

std::expected<std::string, std::string> dshowDefaultAudioName() {
  // The listing run always fails (it has no real input); only its text counts.
  auto res = platform::runCommand(dshowListArgs(), {}, true);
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
  auto res = platform::runCommand(s3UploadArgs(address, region, contentType), bytes, true);
  if (!res) {
    core::sayErr("[s3] upload " + address + " failed: " + res.error() + " ");
    return;
  }
  if (res->exitCode != 0)
    core::sayErr("[s3] upload " + address + " failed: " + strf("exit status %d", res->exitCode) + " " + res->output);
}

void saveAndUploadChunk(const core::Tool& tool, const std::string& sessionID, int64_t chunk, const std::string& wav,
                        bool saveAudio, bool saveToS3) {
  if (!(saveAudio || saveToS3)) return;
  // The id may come from a request: it names a folder and an object key only
  // when it passes the path rule.
  auto dir = core::sessionChunkDir(tool.store, sessionID);
  if (!dir) return;
  std::string name = chunkFileName(chunk);
  if (saveAudio) {
    if (auto w = platform::writeFile((fs::path(*dir) / name).string(), wav, 0644); !w)
      core::sayErr("[mic] save " + name + " failed: " + w.error());
  }
  if (saveToS3) {
    std::thread([machine = tool.machine, sessionID, name, wav] {
      uploadChunkToS3(machine, sessionID, name, wav, "audio/wav");
    }).detach();
  }
}

void handleVoicedChunk(core::Tool& tool, const std::string& sessionID, const std::string& category, int64_t chunk,
                       int64_t energy, const std::string& pcm, const ChunkSettings& settings) {
  // One WAV file per chunk when anyone needs it; every consumer gets its own copy.
  std::string wav;
  if (settings.saveAudio || settings.saveToS3 || settings.transcribe) wav = buildWAV(pcm);
  saveAndUploadChunk(tool, sessionID, chunk, wav, settings.saveAudio, settings.saveToS3);
  core::sayOut(strf("  %s  %s chunk %lld  rms=%lld  (audio saved)", core::clockHMS(core::Clock::now()).c_str(),
              sessionID.c_str(), static_cast<long long>(chunk), static_cast<long long>(energy)));
  if (settings.transcribe) startTranscription(tool, sessionID, category, chunk, std::move(wav));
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
  {
    std::lock_guard lock(tool.stateMu);
    if (tool.state != "recording" || tool.curID != sessionID) return;
    tool.curCapturing = false;
    tool.curCaptureError = error;
  }
  core::broadcast(tool, "capture_error",
                  core::toJSON(core::jsonMap({{"error", error}, {"session_id", sessionID}})));
}

}  // namespace

void captureMic(core::Tool& tool, std::shared_ptr<core::CancelToken> cancel, const std::string& sessionID,
                const std::string& category) {
  auto args = micFFmpegArgs();
  if (!args) {
    core::sayErr("[mic] device detect failed: " + args.error());
    reportCaptureFailure(tool, sessionID, "device detect failed: " + args.error(), {});
    return;
  }
  platform::ProcessOptions opts;
  opts.pipeStdout = true;
  opts.pipeStderr = true;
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

  {
    std::lock_guard lock(tool.stateMu);
    // A stop that came before the process started has already cleared the
    // state; the handle then belongs to no session and is ended below.
    if (tool.state == "recording" && tool.curID == sessionID) {
      tool.curMic = proc;
      tool.curCapturing = true;
    }
  }
  core::sayOut("[mic] capturing for " + sessionID);

  std::string buf(kChunkBytes, '\0');
  for (;;) {
    if (cancel->cancelled()) {
      core::sayOut("[mic] cancelled \xE2\x80\x94 exiting capture loop");
      proc->kill();
      finish();
      return;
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
    if (have < kChunkBytes) {
      core::sayErr("[mic] stream ended: " + streamError);
      finish();
      if (!cancel->cancelled()) {
        int code = proc->wait();
        reportCaptureFailure(tool, sessionID, strf("stream ended: %s (ffmpeg exit status %d)", streamError.c_str(), code),
                             tail->lines());
      }
      return;
    }

    const int64_t energy = chunkEnergy(buf);
    int64_t chunk = 0;
    {
      std::lock_guard lock(tool.stateMu);
      // Chunks of a session that has already stopped are not counted into
      // the next one.
      if (tool.state == "recording" && tool.curID == sessionID) chunk = ++tool.curChunks;
    }
    if (chunk == 0) continue;  // the cancelled check above ends the loop
    if (!isVoiced(energy)) continue;

    ChunkSettings settings;
    {
      std::lock_guard lock(tool.settingsMu);
      settings.saveAudio = tool.saveAudio;
      settings.saveToS3 = tool.saveToS3;
    }
    settings.transcribe = !tool.token().empty();
    handleVoicedChunk(tool, sessionID, category, chunk, energy, buf, settings);
  }
}

}  // namespace recording
