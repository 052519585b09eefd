// An upload streamed through the built program's "/upload" to a stand-in hub
// endpoint that reads it as it arrives: throughput, and the program's peak
// memory, which must not grow with the size of the upload.
//   build/bench/tools/tools_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <httplib.h>
#include <string>

#include "tests/support/proc_status.h"
#include "tests/support/program.h"
#include "tests/support/stream_sink.h"

namespace {

void BM_UploadThroughProgram(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  const std::string piece(1 << 20, 'u');
  testsupport::StreamSink sink;
  testsupport::Program program(sink.url(), {.env = {{"MORVA_TOKEN", "benchtoken"}}});
  const long rssBefore = testsupport::procStatusField(program.pid(), "VmHWM");
  double seconds = 0;
  for (auto _ : state) {
    httplib::Client cli("127.0.0.1", program.port());
    cli.set_read_timeout(300, 0);
    cli.set_write_timeout(300, 0);
    auto start = std::chrono::steady_clock::now();
    auto res = cli.Post(
        "/upload", program.tokenHeader(), total,
        [&](size_t offset, size_t, httplib::DataSink& out) {
          return out.write(piece.data(), std::min(piece.size(), total - offset));
        },
        "multipart/form-data; boundary=bench");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!res || res->status != 201)
      state.SkipWithError(res ? ("hub answered " + std::to_string(res->status) + ": " + res->body).c_str()
                              : "upload failed");
  }
  state.counters["MiB"] = static_cast<double>(total >> 20);
  state.counters["MiB_per_s"] = static_cast<double>(total >> 20) / seconds;
  state.counters["hub_got_MiB"] = static_cast<double>(sink.received() >> 20);
  state.counters["peak_rss_start_MiB"] = static_cast<double>(rssBefore) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(testsupport::procStatusField(program.pid(), "VmHWM")) / 1024;
}
// A small and a large upload, each through a freshly started program: the
// peak memory of the two must be the same.
BENCHMARK(BM_UploadThroughProgram)->Arg(64)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
