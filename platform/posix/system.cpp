#include "platform/system.h"

#include <csignal>
#include <cstdlib>
#include <openssl/rand.h>
#include <cerrno>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/process.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace platform {

std::expected<std::string, std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return std::unexpected("random source failed");
  return out;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string osName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  struct utsname u;
  if (::uname(&u) != 0) return "unknown";
  std::string s = u.sysname;
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
#endif
}

std::string archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  struct utsname u;
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
#endif
}

namespace {
sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockTerminationSignals() {
  // Writes to a closed socket or pipe are errors to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = terminationSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitTerminationSignal() {
  sigset_t set = terminationSet();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

namespace {

std::string openerFailure(int status) {
  // xdg-open's documented exit codes.
  switch (status) {
    case 1: return "xdg-open: bad arguments";
    case 2: return "xdg-open: the file does not exist";
    case 3: return "xdg-open: no program is available to open it";
    case 4: return "xdg-open: the program failed to open it";
    default: return "xdg-open exited with status " + std::to_string(status);
  }
}

}  // namespace

std::expected<void, std::string> openWithDefaultApp(const std::string& target) {
  ProcessOptions opts;
  opts.stderrMode = StderrMode::discard;
  auto started = startProcess({"xdg-open", target}, opts);
  if (!started) return std::unexpected(started.error());
  // xdg-open ends as soon as it has handed the target over, or at once with a
  // failure status when nothing on this desktop can open it. Wait a moment for
  // that answer; an opener still running after it is taken as started (some
  // desktops keep it until the program ends). Its end is collected either way.
  std::shared_ptr<Process> proc = std::move(*started);
  auto status = std::make_shared<std::promise<int>>();
  std::future<int> ended = status->get_future();
  std::thread([proc, status] { status->set_value(proc->wait()); }).detach();
  if (ended.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return {};
  if (int code = ended.get(); code != 0) return std::unexpected(openerFailure(code));
  return {};
}

bool runEmbeddedWindow(const std::string&, int, int, const std::string&) {
  // No embedded browser on this platform yet: callers fall back to the default browser.
  return false;
}

void exclusiveListenSocket(std::uintptr_t socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

int lastSocketError() { return errno; }

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::string homeDir() { return getEnv("HOME"); }

std::string hostsFile() { return "/etc/hosts"; }

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unsetEnv(const char* name) { ::unsetenv(name); }

}  // namespace platform

namespace platform {

LocalTime localTime(std::time_t t) {
  LocalTime lt;
  ::localtime_r(&t, &lt.tm);
  lt.offsetSeconds = lt.tm.tm_gmtoff;
  return lt;
}

}  // namespace platform
