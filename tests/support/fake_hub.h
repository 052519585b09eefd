// A stand-in for the hub and the git server: records every request and
// answers as the test says (by default 200 with "{}").
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeHub {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeHub();
  // Listens on a given port: a hub that comes back where the program looked
  // for it while it was away.
  explicit FakeHub(int port);
  ~FakeHub();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers requests to `path` (exact) with `answer`.
  void on(const std::string& path, Answer answer);
  // Answers `path` with a fixed status and body.
  void reply(const std::string& path, int status, const std::string& body,
             const std::string& contentType = "application/json");

  // Requests to `path` get no answer for as long as the hub lives.
  void hang(const std::string& path);

  std::vector<RecordedRequest> requests(const std::string& path = "") const;
  // Waits until at least `count` requests to `path` arrived; returns them.
  std::vector<RecordedRequest> waitFor(const std::string& path, size_t count = 1,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> log_;
  std::map<std::string, Answer> answers_;
  bool closing_ = false;  // releases the requests that hang
};

// True for the requests every start of the program makes: the heartbeat, the
// bootstrap's clone of the shared tool repository and its look at the IDE release.
inline bool isStartUpRequest(const RecordedRequest& r) {
  return r.path == "/api/v1/tool-heartbeat" || r.path.rfind("/morva-ltd/bot.git/", 0) == 0 ||
         r.path.rfind("/releases/morva-ide/", 0) == 0;
}

}  // namespace testsupport
