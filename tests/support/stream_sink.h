// A stand-in for the hub's upload endpoint that reads the body as it arrives
// and keeps only its size (and the first bytes), so uploads of any size can
// pass through it. Used by tests and benchmarks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class StreamSink {
 public:
  explicit StreamSink(const std::string& path = "/api/v1/upload") {
    server_.Post(path, [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
      {
        std::lock_guard lock(mu_);
        contentType_ = req.get_header_value("Content-Type");
        authorization_ = req.get_header_value("Authorization");
        contentLength_ = req.get_header_value("Content-Length");
      }
      // Read as a plain byte stream whatever the media type says (the library
      // would split a multipart body into its parts).
      auto& headers = const_cast<httplib::Request&>(req).headers;
      if (auto it = headers.find("Content-Type"); it != headers.end()) it->second = "application/octet-stream";
      bool ok = reader([this](const char* data, size_t n) {
        std::lock_guard lock(mu_);
        if (head_.size() < kKeep) head_.append(data, std::min(n, kKeep - head_.size()));
        received_ += n;
        cv_.notify_all();
        return true;
      });
      {
        std::lock_guard lock(mu_);
        complete_ = ok;
        finished_ = true;
        cv_.notify_all();
      }
      res.status = 201;
      res.set_content("{\"url\":\"https://artefacts.example/f\",\"bytes\":" + std::to_string(received()) + "}",
                      "application/json");
    });
    server_.set_payload_max_length(SIZE_MAX);  // uploads of any size
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~StreamSink() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until at least `bytes` arrived, or the body ended.
  bool waitReceived(size_t bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_ >= bytes || finished_; }) && received_ >= bytes;
  }
  // Waits until the body ended; true when it arrived whole.
  bool waitFinished(std::chrono::milliseconds timeout, bool* complete = nullptr) {
    std::unique_lock lock(mu_);
    bool done = cv_.wait_for(lock, timeout, [&] { return finished_; });
    if (complete) *complete = complete_;
    return done;
  }
  std::string head() const {
    std::lock_guard lock(mu_);
    return head_;
  }
  std::string contentType() const {
    std::lock_guard lock(mu_);
    return contentType_;
  }
  std::string authorization() const {
    std::lock_guard lock(mu_);
    return authorization_;
  }
  std::string contentLength() const {
    std::lock_guard lock(mu_);
    return contentLength_;
  }

 private:
  static constexpr size_t kKeep = 1 << 16;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string head_, contentType_, authorization_, contentLength_;
  size_t received_ = 0;
  bool finished_ = false;
  bool complete_ = false;
};

}  // namespace testsupport
