// Publishing events to many clients, and "/health" over loopback.
//   build/bench/core/core_bench
#include <benchmark/benchmark.h>

#include <thread>

#include "core/events.h"
#include "core/server.h"
#include "core/status.h"

namespace {

// broadcast() with N connected clients whose queues are drained as they fill,
// so that every put succeeds: the publisher's cost per event.
void BM_BroadcastToClients(benchmark::State& state) {
  core::Tool tool;
  const int clients = static_cast<int>(state.range(0));
  for (int i = 0; i < clients; ++i) tool.sseClients.push_back(std::make_shared<core::EventQueue>());
  const std::string data = R"({"id":3,"engine":"elevenlabs","final":"so yes right","timestamp":1741944605.123,)"
                           R"("machine":"forge","category":"meeting","session_id":"s-2025-03-14-0930-meeting",)"
                           R"("chunk_id":3,"state":"final"})";
  int n = 0;
  std::string out;
  for (auto _ : state) {
    core::broadcast(tool, "refined", data);
    if (++n == 32) {
      state.PauseTiming();
      for (auto& q : tool.sseClients)
        while (q->waitPop(out, std::chrono::milliseconds(0))) {
        }
      n = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastToClients)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// A broadcast while every client's queue is full (stalled readers): the cost
// of dropping.
void BM_BroadcastToStalledClients(benchmark::State& state) {
  core::Tool tool;
  for (int i = 0; i < state.range(0); ++i) {
    auto q = std::make_shared<core::EventQueue>();
    for (size_t k = 0; k < core::EventQueue::kCapacity; ++k) q->tryPut("x");
    tool.sseClients.push_back(q);
  }
  for (auto _ : state) core::broadcast(tool, "refined", "{}");
}
BENCHMARK(BM_BroadcastToStalledClients)->Arg(100)->Arg(1000);

// "/health" requests over one keep-alive loopback connection.
void BM_HealthOverLoopback(benchmark::State& state) {
  core::Tool tool;
  tool.sessionToken = "0123456789abcdef0123456789abcdef";
  tool.store = "/nonexistent";
  tool.updater = std::make_shared<core::updaterState>();
  core::Router router;
  core::registerCoreRoutes(router, tool, "%s%s%s%s");
  auto server = core::makeServer(router);
  int port = server->bind_to_any_port("127.0.0.1");
  std::thread t([&] { server->listen_after_bind(); });
  {
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    for (auto _ : state) {
      auto res = c.Get("/health");
      if (!res || res->status != 200) state.SkipWithError("request failed");
    }
  }
  server->stop();
  t.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthOverLoopback)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
