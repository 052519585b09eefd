// Running a command, the same on every system over the backend's
// startProcess(): to its end with its input fed and its output collected,
// under limits, or detached.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/process_backend.h"

namespace platform {

namespace {

// Reads the command's output to its end and waits for it. With ownGroup,
// once it ends wait() ends whatever it left running (which also closes the
// output pipe those leftovers hold open); when it writes more than
// opts.maxOutput bytes, or runs past opts.timeLimitMs, it is stopped (with
// ownGroup, its whole group).
CommandResult collectCommand(Process& p, const CommandOptions& opts) {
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

}  // namespace

std::expected<CommandResult, std::string> runCommand(const std::vector<std::string>& args,
                                                     const CommandOptions& opts) {
  // A missing working folder would otherwise look like a program that cannot
  // be found (the child fails before it runs the program).
  if (!opts.workDir.empty()) {
    if (std::string problem = detail::workDirProblem(opts.workDir); !problem.empty())
      return std::unexpected("chdir " + opts.workDir + ": " + problem);
  }
  ProcessOptions po;
  po.pipeStdin = true;
  po.pipeStdout = true;
  po.stderrMode = opts.stderrMode == StderrMode::pipe ? StderrMode::discard : opts.stderrMode;
  po.workDir = opts.workDir;
  po.extraEnv = opts.extraEnv;
  po.ownGroup = opts.ownGroup;
  // Out of this program's process group the command no longer hears the
  // console's interrupt; it must not outlive the program instead.
  po.dieWithParent = opts.ownGroup;
  auto proc = startProcess(args, po);
  if (!proc) return std::unexpected(proc.error());
  Process& p = **proc;
  if (opts.input.empty()) {
    p.closeStdin();
    return collectCommand(p, opts);
  }
  // Fed from a thread of its own, so that a child that writes before it has
  // read all its input cannot hold us both up.
  std::thread feeder([&p, &opts] {
    p.writeStdin(opts.input.data(), opts.input.size());
    p.closeStdin();
  });
  CommandResult result = collectCommand(p, opts);
  feeder.join();
  return result;
}

void startDetached(const std::vector<std::string>& args) {
  auto proc = startProcess(args);
  if (!proc) return;
  detail::letRun(std::move(*proc));
}

}  // namespace platform
