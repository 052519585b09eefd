// HTTP client used for every outgoing request (hub, git server, buckets, relays).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Streamed request body: when set it is called for more bytes (return 0 at
  // the end, kBodyAbort when the body cannot be completed: the exchange then
  // fails rather than sending a short body) and `body` is ignored.
  // `bodySize` is sent as the length when >= 0.
  std::function<size_t(char* buf, size_t n)> bodySource;
  long long bodySize = -1;
  // Deadline for the whole exchange; 0 means none.
  long timeoutMs = 0;
  // Streamed reply body: when set it receives the body in pieces instead of
  // HttpResponse::body; returning false aborts the transfer.
  std::function<bool(const char* data, size_t n)> onData;
  // Largest reply body kept in HttpResponse::body; a longer reply fails the
  // exchange. Streamed replies (onData) are not limited here.
  size_t maxBodyBytes = 64u << 20;
  // Called once the status line and headers have arrived (before any onData),
  // also when no body follows yet.
  std::function<void(int status, const HttpHeaders& headers)> onHeaders;
  // Redirects are followed by the client, up to 10 deep. Without this, a
  // redirect reply is handed back as it is (its Location header included),
  // for callers that check every hop before following it themselves.
  bool followRedirects = true;
  // Polled about once a second while the exchange runs, idle or not;
  // returning false aborts it (the error then says "cancelled").
  std::function<bool()> keepGoing;
};

// What a bodySource returns to abort the exchange.
inline constexpr size_t kBodyAbort = static_cast<size_t>(-1);

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names as sent by the server
  std::string body;

  std::string header(const std::string& name) const;  // case-insensitive, first match
};

// Performs one exchange. The error text names the method and URL and the cause.
std::expected<HttpResponse, std::string> httpDo(const HttpRequest& req);

// Once per process, before any thread makes a request.
void httpGlobalInit();

}  // namespace platform
