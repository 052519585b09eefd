/*
 * Runs a local HTTP server that logs every GET and POST under a mutex and answers each path with
 * the status and JSON body set by reply(), or 200 "{}" if none is set. requests() returns copies
 * of the log, either all of it or only exact path matches.
 */
#include "tests/gamebridge/fake_game.h"

namespace testsupport {

FakeGame::FakeGame(int port) : port_(port) {
  answers_["/health"] = {200, R"({"status": "up"})"};
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    std::pair<int, std::string> answer{200, "{}"};
    {
      std::lock_guard lock(mu_);
      log_.push_back({req.method, req.path, "", req.headers, req.body});
      if (auto it = answers_.find(req.path); it != answers_.end()) answer = it->second;
    }
    res.status = answer.first;
    res.set_content(answer.second, "application/json");
  };
  server_.Get(".*", handle);
  server_.Post(".*", handle);
  bound_ = server_.bind_to_port("127.0.0.1", port);
  // The server thread starts only if binding worked, which ok() reports. The destructor stops the
  // server before joining so the join can return.
  if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  if (bound_) server_.wait_until_ready();
}

FakeGame::~FakeGame() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void FakeGame::reply(const std::string& path, int status, const std::string& body) {
  std::lock_guard lock(mu_);
  answers_[path] = {status, body};
}

std::vector<RecordedRequest> FakeGame::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_)
    if (path.empty() || r.path == path) out.push_back(r);
  return out;
}

}  // namespace testsupport
