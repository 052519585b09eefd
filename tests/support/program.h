// The built program, started in subprocess mode with its own home and store,
// talking to fakes. Collects its console output for assertions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct ProgramOptions {
  std::vector<std::string> args = {"-subprocess"};  // "-port N" is added unless given
  std::map<std::string, std::string> env = {};     // on top of the defaults below; "{home}" in a value is the home folder
  bool standinsFirstOnPath = true;                  // tests/support/bin before PATH
  bool waitReady = true;
  std::string executable = {};                      // the built program unless set
  std::string cwd = {};  // working folder of the program; empty: this one's
};

// A reply body as JSON; null when it does not parse.
inline core::Json json(const std::string& text) {
  auto v = core::parseJSON(text);
  return v ? *v : core::Json();
}

// A free TCP port on 127.0.0.1.
int freePort();

class Program {
 public:
  // Defaults: HOME and XDG_CONFIG_HOME inside a fresh temporary
  // folder, APPDATA unset, MORVA_USER "tester", no hub token, and every hub,
  // git and bucket URL pointing at `hubURL`.
  Program(const std::string& hubURL, ProgramOptions opts = {});
  ~Program();

  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& token() const { return token_; }
  const std::string& home() const { return home_.path; }
  std::string store() const { return home_.path + "/.config/morva-transcribe"; }

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  // Waits until standard output (or error) contains `text`.
  bool waitOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // A client for the program's server; `withToken` adds X-Morva-Token.
  httplib::Result get(const std::string& path, bool withToken = true);
  httplib::Result post(const std::string& path, const std::string& body, bool withToken = true,
                       const std::string& contentType = "application/json");
  httplib::Headers tokenHeader() const { return {{"X-Morva-Token", token_}}; }

  void signal(int sig);
  // Waits for the program to end; its exit code, or -1 on time-out.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  void reader(int fd, bool isErr);

  TempDir home_;
  int pid_ = -1;
  int port_ = 0;
  std::string token_;
  int exitCode_ = -1;
  bool exited_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_, err_;
  std::thread outThread_, errThread_;
};

// Runs the program to its end with the given arguments; returns exit code,
// standard output and standard error.
struct RunResult {
  int exitCode;
  std::string out, err;
};
RunResult runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace testsupport
