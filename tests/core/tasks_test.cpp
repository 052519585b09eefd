#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/tasks.h"

using namespace std::chrono_literals;

// However many jobs wait, a queue runs at most its workers' worth at once,
// and refuses jobs beyond its waiting limit.
TEST(TaskRunner, BoundsThreadsAndWaitingJobs) {
  core::TaskRunner runner;
  runner.configure("hub", {.workers = 3, .maxWaiting = 40});
  std::atomic<int> running{0}, peak{0}, done{0};
  std::atomic<bool> release{false};
  auto job = [&] {
    int now = ++running;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    while (!release.load()) std::this_thread::sleep_for(1ms);
    --running;
    ++done;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runner.post("hub", job));
  while (running.load() < 3) std::this_thread::sleep_for(1ms);
  // Three run and hold; forty more wait; the rest are refused.
  int accepted = 0;
  for (int i = 0; i < 50; ++i) accepted += runner.post("hub", job);
  EXPECT_EQ(accepted, 40);
  EXPECT_EQ(runner.waiting("hub"), 40u);
  release = true;
  EXPECT_TRUE(runner.drain(10s));
  EXPECT_EQ(done.load(), 43);
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(runner.threads(), 3u);
  EXPECT_FALSE(runner.post("hub", [] {})) << "a drained runner takes no more jobs";
}

// A drain waits for the jobs that running jobs post, up to its deadline.
TEST(TaskRunner, DrainWaitsForJobsPostedByJobsAndKeepsItsDeadline) {
  core::TaskRunner runner;
  std::atomic<bool> followed{false};
  runner.post("first", [&] {
    std::this_thread::sleep_for(50ms);
    runner.post("second", [&] { followed = true; });
  });
  EXPECT_TRUE(runner.drain(10s));
  EXPECT_TRUE(followed.load());

  std::atomic<bool> stop{false};  // outlives the runner that uses it
  core::TaskRunner stuck;
  stuck.post("slow", [&] {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(stuck.drain(100ms));
  stop = true;
}
