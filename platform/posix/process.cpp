/*
 * Starts a child program, optionally with pipes to its standard input, output and error, and
 * returns it as a Process that owns the parent's pipe ends and the pid. startProcess finds the
 * program through lookPath and builds argv plus an environment made of the current one and the
 * extra entries. It then uses posix_spawn, or fork and execve when the child must die with its
 * parent. kill, killGroup and wait share reapMu and the waited flag, so no signal is sent once the
 * child has been reaped. wait reaps the child once and keeps the exit code, and letRun hands a
 * child to a detached thread that waits for it.
 */
#include "platform/process.h"
#include "platform/process_backend.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <mutex>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// Gives the C library's message for an error number, whether it came from errno or was returned
// directly as by posix_spawn.
std::string errnoText(int err) { return std::strerror(err); }

// Always leaves -1 behind, so a second call, or a call on a pipe end that was never opened (-1),
// does nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// What the parent owns for one child: the pid, its own ends of the pipes (-1 for a stream that was
// not piped) and the reap state.
struct Process::Handles {
  pid_t pid = -1;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  bool ownGroup = false;  // the child leads a process group of its own
  std::mutex reapMu;  // guards waited and exitCode between kill() and wait()
  // Set once wait() has reaped the child; from then on kill() and killGroup() send nothing.
  bool waited = false;
  // Exit status when the child exited, 128 plus the signal number when a signal ended it, or -1
  // when waitpid failed or neither applied.
  int exitCode = -1;
};

Process::Process(std::unique_ptr<Handles> h) : h_(std::move(h)) {}

// Closes only the pipe ends: the child is neither killed nor reaped here, which is why letRun
// exists for children whose Process is handed off.
Process::~Process() {
  closeFd(h_->stdinFd);
  closeFd(h_->stdoutFd);
  closeFd(h_->stderrFd);
}

int Process::pid() const { return h_->pid; }

namespace {
// Returns the byte count, 0 at end of file (the child closed its end), or -1 on error or for a
// stream that was not piped; an interrupted read is retried.
long readFd(int fd, char* buf, size_t n) {
  if (fd < 0) return -1;
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}
}  // namespace

long Process::readStdout(char* buf, size_t n) { return readFd(h_->stdoutFd, buf, n); }
long Process::readStderr(char* buf, size_t n) { return readFd(h_->stderrFd, buf, n); }

// write may take only part of the buffer. For example, with 10 bytes and a first write of 4, the
// loop goes on with 6 bytes from data + 4. The result is false when stdin was not piped, is
// already closed, or a write fails.
bool Process::writeStdin(const char* data, size_t n) {
  if (h_->stdinFd < 0) return false;
  while (n > 0) {
    ssize_t w = ::write(h_->stdinFd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Closing the parent's write end is what lets the child read end of file on its standard input.
void Process::closeStdin() { closeFd(h_->stdinFd); }

void Process::kill() {
  std::lock_guard lock(h_->reapMu);
  if (h_->pid > 0 && !h_->waited) ::kill(h_->pid, SIGKILL);
}

// With ownGroup, the negative pid signals every process in the group whose id is the child's pid;
// otherwise only the child is signalled.
void Process::killGroup() {
  std::lock_guard lock(h_->reapMu);
  // Until the child is reaped its id stays taken, as the group's id too.
  if (h_->pid > 0 && !h_->waited) ::kill(h_->ownGroup ? -h_->pid : h_->pid, SIGKILL);
}

int Process::wait() {
  Handles& h = *h_;
  // Wait for the end without reaping first: until the child is reaped its pid
  // cannot be reused, so a kill() from another thread can never hit a stranger.
  if (h.pid > 0) {
    siginfo_t info{};
    // Only EINTR is retried. The lock is taken after this loop, so kill() and killGroup() are not
    // blocked for the child's whole lifetime.
    while (::waitid(P_PID, static_cast<id_t>(h.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lock(h.reapMu);
  // A later wait(), from any thread, returns the kept code without calling waitpid again.
  if (h.waited) return h.exitCode;
  // The child has ended but is not reaped yet, so the group's id is still
  // ours: end whatever the child left running in it.
  if (h.ownGroup && h.pid > 0) ::kill(-h.pid, SIGKILL);
  int status = 0;
  while (::waitpid(h.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  h.waited = true;
  // For example, exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
  if (status == -1) h.exitCode = -1;
  else if (WIFEXITED(status)) h.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) h.exitCode = 128 + WTERMSIG(status);
  return h.exitCode;
}

std::expected<std::unique_ptr<Process>, std::string> startProcess(
    const std::vector<std::string>& args, const ProcessOptions& opts) {
  if (args.empty()) return std::unexpected("no command");
  // A name containing a slash is used as given and is not checked here; a missing file is then
  // reported by posix_spawn, or by exit code 127 after a failed execve.
  std::string path = args[0].find('/') == std::string::npos ? lookPath(args[0]) : args[0];
  if (path.empty()) return std::unexpected("exec: \"" + args[0] + "\": executable file not found in $PATH");

  // Each pipe is {read end, write end}. The child gets inPipe[0], outPipe[1] and errPipe[1], and
  // the parent keeps the others. O_CLOEXEC keeps these descriptors out of the new program, so only
  // the copies made onto 0, 1 and 2 remain open in it.
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  const bool pipeErr = opts.stderrMode == StderrMode::pipe;
  if ((opts.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) || (opts.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (pipeErr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    int err = errno;
    // Pipes that were never made still hold -1, which closeFd skips.
    for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
    return std::unexpected(errnoText(err));
  }

  // extraEnv entries are appended after the inherited ones, not merged with them. envp points into
  // envStore, so envStore must outlive the spawn.
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& extra : opts.extraEnv) envStore.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  // Copied because argv needs non-const char* pointers into strings that stay alive until the
  // spawn.
  std::vector<std::string> argStore(args);
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  if (opts.dieWithParent) {
    // posix_spawn cannot set the parent-death signal, so fork and exec here.
    pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) return std::unexpected(errnoText(errno));
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died between fork and prctl, the death signal would never come, so the child
      // ends at once.
      if (::getppid() != parent) ::_exit(127);
      // Called in both processes, so the group exists whichever side runs first.
      if (opts.ownGroup) ::setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (opts.pipeStdin) ::dup2(inPipe[0], 0);
      if (opts.pipeStdout) ::dup2(outPipe[1], 1);
      // An unusable workDir shows up only as exit code 127 from wait().
      if (!opts.workDir.empty() && ::chdir(opts.workDir.c_str()) != 0) ::_exit(127);
      if (pipeErr) {
        ::dup2(errPipe[1], 2);
      } else if (opts.stderrMode == StderrMode::merge) {
        ::dup2(1, 2);
      } else if (opts.stderrMode == StderrMode::discard) {
        int devnull = ::open("/dev/null", O_WRONLY);
        // If /dev/null cannot be opened, standard error stays the one inherited from the parent.
        if (devnull >= 0) ::dup2(devnull, 2);
      }
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    // Also from this side, so that the group exists before any killGroup().
    if (opts.ownGroup) ::setpgid(pid, pid);
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.pipeStdin) posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    if (opts.pipeStdout) posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    // In order: a merged standard error follows standard output wherever it went.
    if (pipeErr) posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    else if (opts.stderrMode == StderrMode::merge) posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else if (opts.stderrMode == StderrMode::discard)
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (!opts.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.workDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without POSIX_SPAWN_SETSIGMASK the empty mask is ignored; setpgroup(0) together with
    // POSIX_SPAWN_SETPGROUP makes the child's own pid its group id.
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (opts.ownGroup) {
      posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) {
      for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
      return std::unexpected(errnoText(rc));
    }
  }

  // The parent must drop the child's ends: while outPipe[1] stayed open here, readStdout would
  // never see end of file.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  auto h = std::make_unique<Process::Handles>();
  h->pid = pid;
  h->ownGroup = opts.ownGroup;
  h->stdinFd = inPipe[1];
  h->stdoutFd = outPipe[0];
  h->stderrFd = errPipe[0];
  return std::unique_ptr<Process>(new Process(std::move(h)));
}

// Returns an empty string when dir exists and is a directory, else the system message with its
// first letter lowered, for example "no such file or directory".
std::string detail::workDirProblem(const std::string& dir) {
  struct stat st;
  int err = ::stat(dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err == 0) return {};
  std::string cause = errnoText(err);
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return cause;
}

// The thread owns the Process, so its pipe ends are closed when wait() returns and the thread
// ends.
void detail::letRun(std::unique_ptr<Process> child) {
  // Its end is collected by a thread of its own, so that it leaves no zombie.
  std::thread([p = std::move(child)] { p->wait(); }).detach();
}

// Returns an empty string for an empty name or when no regular, executable file is found; a name
// containing a slash is only checked, not searched.
std::string lookPath(const std::string& name) {
  if (name.empty()) return {};
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  const char* pathEnv = ::getenv("PATH");
  std::string dirs = pathEnv ? pathEnv : "";
  size_t start = 0;
  // The test uses <= so that the last entry is tried. For example, PATH "/bin:" tries "/bin/name"
  // and then "./name", because an empty entry means the current directory. An unset PATH tries
  // only "./name".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

std::expected<std::string, std::string> executablePath() {
  std::string buf(4096, '\0');
  // readlink adds no terminating zero, and a result that fills the whole 4096-byte buffer may be
  // cut short, hence the length check below.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected("readlink /proc/self/exe: " + errnoText(errno));
  if (static_cast<size_t>(n) >= buf.size()) return std::unexpected("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Returns only when execv fails, with the message; on success the current program is replaced.
// Empty args get exe as argv[0], and the flush writes out buffered stdio output that the exec
// would otherwise lose.
std::string replaceProgram(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argStore(args);
  if (argStore.empty()) argStore.push_back(exe);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(exe.c_str(), argv.data());
  return "fork/exec " + exe + ": " + errnoText(errno);
}

}  // namespace platform
