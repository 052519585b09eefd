// Per-chunk work of the capture loop, and the road from the end of a chunk to
// its "refined" event with a hub that answers at once.
//   build/bench/recording/recording_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <httplib.h>
#include <random>
#include <thread>

#include "recording/audio.h"
#include "recording/store.h"
#include "recording/transcribe.h"

namespace {

std::string voicedChunk() {
  std::string pcm(recording::kChunkBytes, '\0');
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dist(-12000, 12000);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    auto s = static_cast<int16_t>(dist(rng));
    pcm[2 * i] = static_cast<char>(s & 0xFF);
    pcm[2 * i + 1] = static_cast<char>((s >> 8) & 0xFF);
  }
  return pcm;
}

void BM_ChunkEnergy(benchmark::State& state) {
  const std::string pcm = voicedChunk();
  for (auto _ : state) benchmark::DoNotOptimize(recording::chunkEnergy(pcm));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pcm.size()));
}
BENCHMARK(BM_ChunkEnergy);

void BM_BuildWAV(benchmark::State& state) {
  const std::string pcm = voicedChunk();
  for (auto _ : state) benchmark::DoNotOptimize(recording::buildWAV(pcm));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pcm.size()));
}
BENCHMARK(BM_BuildWAV);

// What the loop itself does for a voiced chunk before it reads on: the energy,
// the chunk's one WAV file, and the transcription job's own copy (hand-off).
void BM_VoicedChunkLoopWork(benchmark::State& state) {
  const std::string pcm = voicedChunk();
  for (auto _ : state) {
    int64_t e = recording::chunkEnergy(pcm);
    benchmark::DoNotOptimize(e);
    std::string wav = recording::buildWAV(pcm);
    std::string forJob = wav;
    benchmark::DoNotOptimize(wav.data());
    benchmark::DoNotOptimize(forJob.data());
  }
}
BENCHMARK(BM_VoicedChunkLoopWork);

// End of a chunk to its "refined" event: the WAV is built, the job starts on
// its own thread, posts the multipart request (with the seed dictionary) to a
// local hub that answers at once, stores, logs and announces the transcript.
void BM_ChunkToRefinedEvent(benchmark::State& state) {
  httplib::Server hub;
  hub.Post("/api/v1/transcribe", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"text":"so yes right","language_code":"en","words":[{"text":"so","speaker_id":"speaker_0"}]})",
                    "application/json");
  });
  hub.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  int port = hub.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { hub.listen_after_bind(); });
  ::setenv("MORVA_HUB_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);

  auto store = std::filesystem::temp_directory_path() / ("morva-rec-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(store);
  core::Tool tool;
  tool.store = store.string();
  tool.machine = "bench";
  tool.user = "dedo";
  tool.setToken("mrv_3c9e1f0a7b5d2468ace0");
  tool.customSpelling = recording::seedDictionaryText();
  auto events = std::make_shared<core::EventQueue>();
  tool.sseClients.push_back(events);

  const std::string pcm = voicedChunk();
  int64_t chunk = 0;
  std::string msg;
  for (auto _ : state) {
    ++chunk;
    std::string wav = recording::buildWAV(pcm);
    std::thread([&tool, chunk, wav = std::move(wav)] {
      recording::transcribeElevenLabs(tool, "s-bench", "working", chunk, wav, tool.token());
    }).detach();
    while (!events->waitPop(msg, std::chrono::seconds(10)) || msg.rfind("event: refined", 0) != 0) {
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Let the meeting-feed posts of the last chunks finish before the hub goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hub.stop();
  serving.join();
  std::error_code ec;
  std::filesystem::remove_all(store, ec);
}
BENCHMARK(BM_ChunkToRefinedEvent)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
