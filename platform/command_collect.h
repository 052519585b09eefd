// Collecting a started command's output under the limits of CommandOptions.
// Shared by the process backends: it uses only the Process interface.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process.h"

namespace platform::detail {

// Reads the command's output to its end and waits for it. The command must
// have been started with ownGroup: once it ends, wait() ends whatever it left
// running (which also closes the output pipe those leftovers hold open); when
// it writes more than opts.maxOutput bytes, or runs past opts.timeLimitMs,
// its whole group is stopped.
inline CommandResult collectCommand(Process& p, const CommandOptions& opts) {
  CommandResult result;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool timedOut = false;

  std::thread waiter([&] {
    int code = p.wait();
    std::lock_guard lock(mu);
    result.exitCode = code;
    ended = true;
    cv.notify_all();
  });
  std::thread timer;
  if (opts.timeLimitMs > 0) {
    timer = std::thread([&] {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(opts.timeLimitMs), [&] { return ended; })) return;
      timedOut = true;
      lock.unlock();
      p.killGroup();
    });
  }

  char buf[8192];
  for (;;) {
    long n = p.readStdout(buf, sizeof buf);
    if (n <= 0) break;
    if (result.outputCut) continue;  // the group is being stopped: drain what is left
    size_t room = opts.maxOutput - std::min(opts.maxOutput, result.output.size());
    size_t take = std::min(room, static_cast<size_t>(n));
    result.output.append(buf, take);
    if (take < static_cast<size_t>(n)) {
      result.outputCut = true;
      p.killGroup();
    }
  }
  waiter.join();
  if (timer.joinable()) timer.join();
  result.timedOut = timedOut;
  return result;
}

}  // namespace platform::detail
