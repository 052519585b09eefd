// A pass-through TCP relay in front of a fake server that keeps the raw bytes
// of every request, so that tests can compare bodies byte for byte even where
// the fake's HTTP library would parse them (multipart forms).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct RawRequest {
  std::string requestLine;  // "POST /api/v1/transcribe HTTP/1.1"
  std::string headers;      // the header lines as sent, each ending in CRLF
  std::string body;         // Content-Length bytes
  // The first header of that name (case-insensitive), or empty.
  std::string header(const std::string& name) const;
};

class WireTap {
 public:
  explicit WireTap(int targetPort);
  ~WireTap();
  WireTap(const WireTap&) = delete;
  WireTap& operator=(const WireTap&) = delete;

  int port() const;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The requests sent through the relay whose request line begins with
  // `prefix` (for example "POST /api/v1/transcribe "), in arrival order.
  std::vector<RawRequest> requests(const std::string& prefix) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
