// The program's HTTP server around a test's own route table, on a free
// loopback port, for in-process tests of the server pieces.
#pragma once

#include <memory>
#include <thread>

#include "core/server.h"

namespace testsupport {

struct LocalServer {
  explicit LocalServer(const core::Router& router, core::ServerLimits limits = {})
      : server(core::makeServer(router, limits)) {
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
  }
  ~LocalServer() {
    server->stop();
    thread.join();
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port); }

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
};

}  // namespace testsupport
