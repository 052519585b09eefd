// Child processes: start with an argument list (never a shell), pipes, kill, wait.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Where a child's standard error goes.
enum class StderrMode {
  inherit,  // to this program's own standard error
  discard,  // nowhere
  merge,    // wherever its standard output goes (with pipeStdout: into that pipe)
  pipe,     // into a pipe of its own, read with Process::readStderr()
};

struct ProcessOptions {
  bool pipeStdin = false;      // give the child a pipe on standard input
  bool pipeStdout = false;     // read the child's standard output through a pipe
  StderrMode stderrMode = StderrMode::inherit;
  bool dieWithParent = false;  // the child is killed when this program ends
  // Extra environment entries ("NAME=value") on top of this program's own.
  std::vector<std::string> extraEnv;
  // Working folder of the child; empty: this program's own.
  std::string workDir;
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
  // Reads up to n bytes of standard error (StderrMode::pipe); 0 at end, -1 on error.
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

struct CommandOptions {
  std::string workDir{};  // empty: this program's own
  std::string input{};    // fed on standard input, which is then closed
  // Standard error; a pipe of its own has no reader here and counts as discard.
  StderrMode stderrMode = StderrMode::merge;
  // Output kept. Once the command writes more, it is stopped (with ownGroup,
  // together with everything it started).
  size_t maxOutput = SIZE_MAX;
  // Time the command may run, in milliseconds; 0: no limit. When it is up the
  // command is stopped (with ownGroup, together with everything it started).
  long timeLimitMs = 0;
  std::vector<std::string> extraEnv{};
  // The command runs in a group of its own (see ProcessOptions::ownGroup):
  // whatever it leaves running when it ends, or when a limit stops it, is
  // ended with it, and it never outlives this program.
  bool ownGroup = false;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;      // at most maxOutput bytes
  bool outputCut = false;  // the command wrote more than maxOutput bytes
  bool timedOut = false;   // the command was stopped at its time limit
};

// Runs a command to its end: feeds it opts.input and collects its standard
// output (and standard error when merged), at most opts.maxOutput bytes of it.
// Fails only when the command cannot be started (a missing working folder
// included).
std::expected<CommandResult, std::string> runCommand(const std::vector<std::string>& args,
                                                     const CommandOptions& opts = {});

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
