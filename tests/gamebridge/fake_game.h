// A stand-in for a game build's agent interface on one of its fixed ports:
// records every request and answers as the test says.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_hub.h"

namespace testsupport {

class FakeGame {
 public:
  // Listens on 127.0.0.1:port. By default /health answers {"status": "up"}
  // and every other path 200 with "{}".
  explicit FakeGame(int port);
  ~FakeGame();
  bool ok() const { return bound_; }
  int port() const { return port_; }

  void reply(const std::string& path, int status, const std::string& body);
  std::vector<RecordedRequest> requests(const std::string& path = "") const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_;
  bool bound_ = false;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> log_;
  std::map<std::string, std::pair<int, std::string>> answers_;
};

}  // namespace testsupport
