/*
 * Runs a loopback HTTP server that sends every method and path to handle. handle records each
 * request in log_ and answers with the Answer registered for that exact path, or with 200 and
 * "{}". answers_, log_ and closing_ share mu_. cv_ wakes waitFor callers after each logged request
 * and wakes hanging handlers at destruction. Answers are looked up per request, so a test must
 * register them before the program sends the matching request.
 */
#include "tests/support/fake_hub.h"

namespace testsupport {

FakeHub::FakeHub() : FakeHub(0) {}

FakeHub::FakeHub(int port) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.Get(".*", h);
  server_.Post(".*", h);
  server_.Put(".*", h);
  server_.Delete(".*", h);
  server_.Patch(".*", h);
  if (port == 0) {
    // Port 0 means the OS picks a free port, which bind_to_any_port returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = port;
    server_.bind_to_port("127.0.0.1", port);
  }
  // The thread serves on the already bound socket until stop() is called.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeHub::~FakeHub() {
  {
    std::lock_guard lock(mu_);
    // closing_ is set under the lock before stop(), so hanging handlers return and the server
    // thread can finish and be joined.
    closing_ = true;
  }
  cv_.notify_all();
  server_.stop();
  thread_.join();
}

void FakeHub::on(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  // A second registration for the same path replaces the first.
  answers_[path] = std::move(answer);
}

void FakeHub::reply(const std::string& path, int status, const std::string& body, const std::string& contentType) {
  on(path, [status, body, contentType](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType);
  });
}

void FakeHub::hang(const std::string& path) {
  // The server's worker thread blocks here until the destructor sets closing_. The request then
  // gets a 503.
  on(path, [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closing_; });
    res.status = 503;
  });
}

void FakeHub::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  auto q = req.target.find('?');
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
  rec.body = req.body;
  // The answer is copied under the lock and called without it, because a hanging answer takes mu_
  // itself and would deadlock if called while mu_ is held.
  Answer answer;
  {
    std::lock_guard lock(mu_);
    auto it = answers_.find(req.path);
    if (it != answers_.end()) answer = it->second;
  }
  if (answer) {
    answer(req, res);
  } else {
    res.status = 200;
    res.set_content("{}", "application/json");
  }
  {
    // Requests are logged only after their answer has run. A hanging request therefore appears in
    // the log only at teardown.
    std::lock_guard lock(mu_);
    log_.push_back(std::move(rec));
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeHub::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  // An empty path selects every request.
  for (const auto& r : log_)
    if (path.empty() || r.path == path) out.push_back(r);
  return out;
}

std::vector<RecordedRequest> FakeHub::waitFor(const std::string& path, size_t count,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto matching = [&] {
    std::vector<RecordedRequest> out;
    for (const auto& r : log_)
      if (r.path == path) out.push_back(r);
    return out;
  };
  // On time-out this returns whatever matched, which can be fewer than count.
  cv_.wait_for(lock, timeout, [&] { return matching().size() >= count; });
  return matching();
}

}  // namespace testsupport
