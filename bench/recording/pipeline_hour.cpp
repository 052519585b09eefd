// An hour of speech through the built program: 720 voiced five-second chunks
// arrive at once from a stand-in microphone (the worst case: a backlog), and a
// local hub answers each transcription after 200 ms. Prints the program's
// peak threads and memory and the most hub requests in flight at once.
//   build/bench/recording/pipeline_hour [chunks]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/fake_hub.h"
#include "tests/support/proc_status.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

// 160,000 bytes per chunk are 80,000 16-bit samples; over five seconds that is 16,000 samples per
// second. The signal is a square wave of ±3,000 that flips every 40 samples, so it is voiced
// throughout.
std::string tone(size_t chunks) {
  std::string pcm(chunks * 160000, '\0');
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    int16_t s = (i / 40) % 2 ? 3000 : -3000;
    // Each sample is stored low byte first, i.e. little-endian 16-bit PCM.
    pcm[2 * i] = static_cast<char>(s & 0xFF);
    pcm[2 * i + 1] = static_cast<char>((s >> 8) & 0xFF);
  }
  return pcm;
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 720;
  testsupport::FakeHub hub;
  std::atomic<int> inFlight{0}, peakInFlight{0}, answered{0};
  hub.on("/api/v1/transcribe", [&](const httplib::Request& req, httplib::Response& res) {
    // inFlight is counted on entry. The compare-exchange loop raises the peak only when this count
    // is higher, and on failure it reloads peak and checks again, so concurrent handlers cannot
    // lose a higher value.
    int now = ++inFlight;
    int peak = peakInFlight.load();
    while (now > peak && !peakInFlight.compare_exchange_weak(peak, now)) {
    }
    // Every answer is held for 200 ms to simulate hub latency.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    static const std::regex name(R"re(filename="chunk(\d+)\.wav")re");
    std::smatch m;
    // The chunk number is taken from the upload's file name, or "?" when the name does not match.
    std::string chunk = std::regex_search(req.body, m, name) ? m[1].str() : "?";
    res.set_content(R"({"text":"words of chunk )" + chunk + R"(","language_code":"en"})", "application/json");
    --inFlight;
    // main waits until answered reaches the chunk count, so this increment is what ends the run.
    ++answered;
  });

  testsupport::TempDir files;
  testsupport::writeFile(files / "mic.pcm", tone(static_cast<size_t>(chunks)));
  testsupport::ProgramOptions opts;
  opts.env = {{"MORVA_TOKEN", "mrv_3c9e1f0a7b5d2468ace0"},
              {"FAKE_FFMPEG_PCM", files / "mic.pcm"},
              {"FAKE_FFMPEG_HOLD", "1"}};
  testsupport::Program p(hub.url(), opts);
  // Baselines are taken before the session starts, while the program is idle.
  const long threadsIdle = testsupport::procStatusField(p.pid(), "Threads");
  const long rssIdle = testsupport::procStatusField(p.pid(), "VmRSS");

  auto started = std::chrono::steady_clock::now();
  if (!p.post("/sessions/start", R"({"category":"meeting"})")) return 1;
  long peakThreads = 0;
  // Threads are sampled every 20 ms, so a peak that lasts less than one interval can be missed.
  while (answered.load() < chunks) {
    peakThreads = std::max(peakThreads, testsupport::procStatusField(p.pid(), "Threads"));
    if (std::chrono::steady_clock::now() - started > std::chrono::minutes(10)) {
      std::printf("gave up after 10 minutes with %d of %d answered\n", answered.load(), chunks);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // VmHWM covers the program's whole life, so this is the peak over the idle period and the run
  // together.
  const long peakRSS = testsupport::procStatusField(p.pid(), "VmHWM");
  p.post("/sessions/stop", "");

  std::printf("chunks:               %d voiced chunks (%.0f minutes of speech), hub answers after 200 ms\n", chunks,
              chunks * 5 / 60.0);
  std::printf("all transcribed in:   %.1f s\n", seconds);
  std::printf("threads:              %ld idle, %ld at most\n", threadsIdle, peakThreads);
  std::printf("memory (RSS):         %.1f MB idle, %.1f MB at most\n", rssIdle / 1024.0, peakRSS / 1024.0);
  std::printf("hub requests at once: %d at most\n", peakInFlight.load());
  return 0;
}
