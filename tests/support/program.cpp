/*
 * Starts the program as a child with posix_spawn. Its environment is the inherited one, minus some
 * credential and Windows-folder variables, plus test defaults and overrides. Two reader threads
 * collect the child's standard output and error from pipes into out_ and err_ under mu_, waking
 * waitOut and waitErr through cv_. The constructor waits for the ready line to read the token that
 * get and post send. waitExit reaps the child once, and the destructor kills and reaps a child
 * still running before joining the readers. runProgram instead runs a one-shot child to its end
 * and returns its output.
 */
#include "tests/support/program.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

// Binding port 0 on loopback makes the OS choose a port, which getsockname reads back before the
// socket is closed.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

namespace {

// Precedence runs from inherited variables, through the dropped names, to the overrides. An
// override whose value is "<unset>" removes the variable. The map yields the entries sorted by
// name.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* drop : {"APPDATA", "MORVA_TOKEN", "GITEA_TOKEN", "MORVA_TRANSCRIBE_S3_BUCKET", "LOCALAPPDATA"})
    env.erase(drop);
  for (const auto& [k, v] : overrides) {
    if (v == "<unset>") env.erase(k);
    else env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int outFd, int errFd,
          const std::string& cwd = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // An empty cwd leaves the child in the parent's working folder.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  // posix_spawn takes non-const char pointers, so mutable copies are made, and they must outlive
  // the call.
  std::vector<std::string> argStore(args), envStore(env);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::map<std::string, std::string> defaultEnv(const std::string& home, const std::string& hubURL, bool standins) {
  std::map<std::string, std::string> env = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"MORVA_USER", "tester"},
      {"MORVA_HUB_URL", hubURL},
      {"MORVA_GIT_URL", hubURL},
      {"MORVA_ARTEFACT_URL", hubURL + "/artefacts"},
      {"MORVA_RELEASE_URL", hubURL + "/releases"},
  };
  if (standins) {
    const char* path = ::getenv("PATH");
    env["PATH"] = std::string(MORVA_STANDIN_BIN) + ":" + (path ? path : "/usr/bin:/bin");
  }
  return env;
}

}  // namespace

Program::Program(const std::string& hubURL, ProgramOptions opts) {
  auto env = defaultEnv(home_.path, hubURL, opts.standinsFirstOnPath);
  for (const auto& [k, v] : opts.env) {
    std::string value = v;
    // Only the first "{home}" is replaced; 6 is its length. For example, "{home}/x" becomes the
    // temporary home followed by "/x".
    if (auto at = value.find("{home}"); at != std::string::npos) value.replace(at, 6, home_.path);
    env[k] = value;
  }
  std::vector<std::string> args = {opts.executable.empty() ? std::string(MORVA_PROGRAM) : opts.executable};
  bool hasPort = false;
  // Any argument starting with "-port", such as "-port=8080", counts, and then no port argument is
  // added.
  for (const auto& a : opts.args) hasPort = hasPort || a.rfind("-port", 0) == 0;
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  if (!hasPort) {
    port_ = freePort();
    args.push_back("-port=" + std::to_string(port_));
  }
  int outPipe[2], errPipe[2];
  ::pipe(outPipe);
  ::pipe(errPipe);
  pid_ = spawn(args, buildEnv(env), outPipe[1], errPipe[1], opts.cwd);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The write ends were closed in the parent first. That lets each reader's read return 0 once the
  // child side closes, ending the thread.
  outThread_ = std::thread([this, fd = outPipe[0]] { reader(fd, false); });
  errThread_ = std::thread([this, fd = errPipe[0]] { reader(fd, true); });
  // The token is the 32 characters after the first "token=" in standard output. Without waitReady,
  // or with no ready line within 10 seconds, the token stays empty.
  if (opts.waitReady && waitOut("READY port=")) {
    std::string o = out();
    auto pos = o.find("token=");
    token_ = o.substr(pos + 6, 32);
  }
}

Program::~Program() {
  // The child is killed and reaped first, so its pipes close and the reader threads can end before
  // they are joined.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(5));
  }
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
}

void Program::reader(int fd, bool isErr) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero at end of file and a negative value on error both end the reader.
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      (isErr ? err_ : out_).append(buf, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
  ::close(fd);
}

std::string Program::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Program::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Program::waitOut(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns the predicate's value, so a time-out yields false.
  return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
}

bool Program::waitErr(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

httplib::Result Program::get(const std::string& path, bool withToken) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  // Each call opens its own client with a 30-second read timeout.
  return withToken ? c.Get(path.c_str(), tokenHeader()) : c.Get(path.c_str());
}

httplib::Result Program::post(const std::string& path, const std::string& body, bool withToken,
                              const std::string& contentType) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  httplib::Headers h;
  if (withToken) h = tokenHeader();
  return c.Post(path.c_str(), h, body, contentType.c_str());
}

void Program::signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

int Program::waitExit(std::chrono::milliseconds timeout) {
  if (exited_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Death by a signal is reported as 128 plus the signal number; SIGKILL (9) gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

RunResult runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout) {
  TempDir home;
  auto full = defaultEnv(home.path, "http://127.0.0.1:9", true);
  // Given variables replace the defaults; "{home}" is not substituted here.
  for (const auto& [k, v] : env) full[k] = v;
  std::vector<std::string> argv = {MORVA_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  int outPipe[2], errPipe[2];
  ::pipe(outPipe);
  ::pipe(errPipe);
  int pid = spawn(argv, buildEnv(full), outPipe[1], errPipe[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  RunResult res{-1, {}, {}};
  // Standard error is drained on its own thread while this thread drains standard output, so a
  // full pipe cannot stall the child.
  std::thread errReader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(errPipe[0], buf, sizeof buf)) > 0) res.err.append(buf, static_cast<size_t>(n));
  });
  char buf[4096];
  ssize_t n;
  // The deadline bounds only the wait for exit after both pipes reach end of file, not the reads.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((n = ::read(outPipe[0], buf, sizeof buf)) > 0) res.out.append(buf, static_cast<size_t>(n));
  errReader.join();
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return res;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  // After the deadline the child has been killed, and exitCode stays -1.
  return res;
}

}  // namespace testsupport
