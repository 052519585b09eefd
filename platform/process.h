// Child processes: start with an argument list (never a shell), pipes, kill, wait.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct ProcessOptions {
  bool pipeStdin = false;      // give the child a pipe on standard input
  bool pipeStdout = false;     // read the child's standard output through a pipe
  bool mergeStderr = false;    // with pipeStdout: standard error goes to the same pipe
  bool pipeStderr = false;     // read the child's standard error through its own pipe
  bool dieWithParent = false;  // the child is killed when this program ends
  // Extra environment entries ("NAME=value") on top of this program's own.
  std::vector<std::string> extraEnv;
  // Working folder of the child; empty: this program's own.
  std::string workDir;
  // Without mergeStderr: standard error goes nowhere instead of to ours.
  bool discardStderr = false;
  // The child leads a group of its own (a process group; a job on Windows)
  // that everything it starts joins: killGroup() ends them all, and wait()
  // ends whatever the child left running in it once the child itself ended.
  bool ownGroup = false;
};

// A running child. Destroying the handle does not kill the child; it only
// closes the pipes that are still open.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The system's id of the child.
  int pid() const;
  // Reads up to n bytes of standard output; 0 at end of stream, -1 on error.
  long readStdout(char* buf, size_t n);
  // Reads up to n bytes of standard error (pipeStderr); 0 at end, -1 on error.
  long readStderr(char* buf, size_t n);
  // Writes all bytes to standard input; false when the child stopped reading.
  bool writeStdin(const char* data, size_t n);
  void closeStdin();
  // Stops the child hard (SIGKILL or the platform's equivalent). Safe to call
  // more than once, and from another thread while wait() runs: it never
  // reaches a process that merely reuses the child's id.
  void kill();
  // With ownGroup: stops the child and everything in its group hard; without
  // it the same as kill(). Safe from another thread while wait() runs.
  void killGroup();
  // Waits for the child to end; returns its exit code (128+signal when killed
  // by a signal). Safe to call from several threads.
  int wait();

  // The system's handles of the child and its pipes (each backend has its own).
  struct Handles;

 private:
  friend std::expected<std::unique_ptr<Process>, std::string> startProcess(
      const std::vector<std::string>&, const ProcessOptions&);
  explicit Process(std::unique_ptr<Handles> h);
  std::unique_ptr<Handles> h_;
};

std::expected<std::unique_ptr<Process>, std::string> startProcess(
    const std::vector<std::string>& args, const ProcessOptions& opts = {});

struct RunResult {
  int exitCode = -1;
  std::string output;  // standard output (and standard error when merged)
};

// Runs a command to its end, feeding `input` on standard input, and collects
// its output. Fails only when the command cannot be started.
std::expected<RunResult, std::string> runCommand(const std::vector<std::string>& args,
                                                 const std::string& input = {},
                                                 bool mergeStderr = true);

struct CommandOptions {
  std::string workDir;           // empty: this program's own
  bool mergeStderr = true;       // otherwise standard error is discarded
  // Output kept. Once the command writes more, it is stopped together with
  // everything it started.
  size_t maxOutput = SIZE_MAX;
  // Time the command may run, in milliseconds; 0: no limit. When it is up the
  // command is stopped together with everything it started.
  long timeLimitMs = 0;
  std::vector<std::string> extraEnv;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;      // at most maxOutput bytes
  bool outputCut = false;  // the command wrote more than maxOutput bytes
  bool timedOut = false;   // the command was stopped at its time limit
};

// Runs a command to its end in a working folder with an empty standard input,
// keeping at most opts.maxOutput bytes of its output. The command runs in a
// group of its own: whatever it leaves running when it ends, or when it is
// stopped, is ended with it. Fails only when the command cannot be started.
std::expected<CommandResult, std::string> runCommandIn(const std::vector<std::string>& args,
                                                       const CommandOptions& opts);

// Starts a command without waiting for it; its end is collected in the background.
void startDetached(const std::vector<std::string>& args);

// Full path of a program found on PATH, or empty.
std::string lookPath(const std::string& name);

// Full path of the running executable, or why it cannot be found.
std::expected<std::string, std::string> executablePath();

// Runs `exe` with `args` (args[0] is the name the program sees) in place of
// this program: same standard streams, same environment, and on POSIX the
// same process id. Returns only when that cannot be done, with the reason.
std::string replaceProgram(const std::string& exe, const std::vector<std::string>& args);

}  // namespace platform
