// The local control server: request context, route table, token check and
// JSON answers. Paths match exactly; every handler checks its own methods.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <httplib.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/json.h"
#include "core/tool.h"

namespace core {

// Request body limits. A route whose data is larger (audio, images) names its
// own; a streamed route reads its body itself and may have none.
inline constexpr size_t kDefaultBodyLimit = 1u << 20;  // JSON requests
inline constexpr size_t kNoBodyLimit = SIZE_MAX;

// The first value of a header, whole (see Request::header), or empty.
std::string headerValue(const httplib::Request& rq, const std::string& name);

// One request as a handler sees it.
struct Request {
  Request(const httplib::Request& rq, httplib::Response& rs, const httplib::ContentReader* rd = nullptr)
      : raw(rq), res(rs), reader(rd) {}

  const httplib::Request& raw;
  httplib::Response& res;
  // The request body still unread; set only for streamed routes. It stops
  // (and the read fails) once the route's limit is passed.
  const httplib::ContentReader* reader = nullptr;

  const std::string& method() const { return raw.method; }
  // The first value of a header as the library stored it, whole: bytes after
  // an encoded NUL ("%00", which the library decodes) are kept.
  std::string header(const std::string& name) const { return headerValue(raw, name); }
  // The first value of a query key, or empty.
  std::string query(const std::string& name) const;
  // The whole request body (already read for routes that are not streamed).
  const std::string& body() const { return body_; }
  // False once the client has closed its connection: work done only for
  // this reply (a hub call) can stop. True for requests made in-process.
  bool clientConnected() const;

 private:
  friend class Router;
  std::string body_;
};

using Handler = std::function<void(Request&)>;

struct RouteOptions {
  size_t maxBody = kDefaultBodyLimit;
  bool streamed = false;  // the handler reads the body through Request::reader
};

class Router {
 public:
  void add(const std::string& path, Handler h, RouteOptions opts = {});
  // The handler for paths that no route names.
  void setFallback(Handler h) { fallback_.handler = std::move(h); }
  // Reads the body within the route's limit (413 beyond it), then runs the
  // route's handler.
  void dispatch(Request& r) const;

 private:
  struct Route {
    Handler handler;
    RouteOptions opts;
  };
  std::unordered_map<std::string, Route> routes_;
  Route fallback_;
};

// Answers 200 with the bytes of a regular file, read from disk piece by piece
// as the reply goes out (never the whole file in memory). Returns false, with
// nothing answered, when the path is not a regular file (a FIFO is never
// opened) or cannot be opened.
bool sendFile(Request& r, const std::string& path, const std::string& contentType);

// Plain-text error: status, "text/plain; charset=utf-8", message and a line break.
void httpError(Request& r, int status, const std::string& message);
// JSON answer: "application/json", the value and one line break; 200 unless set.
void writeJSON(Request& r, const Json& value);
// The JSON error answer {"error": message}.
inline Json errorJSON(const std::string& message) { return jsonMap({{"error", message}}); }
// True when the method is one of `allowed`; otherwise answers 405 with `message`.
bool allowMethods(Request& r, std::initializer_list<const char*> allowed, const char* message);
inline bool requirePost(Request& r) { return allowMethods(r, {"POST"}, "POST only"); }
// True when the request carries the session token ("X-Morva-Token", or when that is empty the
// query key "token"); otherwise answers 401 "unauthorized".
bool requireToken(const Tool& tool, Request& r);
// Byte-for-byte comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(const std::string& a, const std::string& b);
// True for Host header values that name the loopback interface (any port).
bool isLoopbackHost(const std::string& host);

// Limits of the local server.
struct ServerLimits {
  // Connections served at once; more are closed at once. Each holds a thread.
  size_t maxConnections = 512;
  // A request that sends nothing for this long is dropped. Replies being
  // written (event streams) are not affected.
  int readTimeoutSec = 10;
  // A request's headers must be complete this long after its first bytes,
  // however slowly they come.
  int headerTimeoutSec = 10;
  // A reply that cannot be written for this long is abandoned.
  int writeTimeoutSec = 60;
  // An idle connection waits this long for its next request.
  int keepAliveSec = 5;
};

// Builds the HTTP server around the router: one thread per connection up to
// the limit, the Host check and body limits before any routing, and
// exact-path dispatch.
std::unique_ptr<httplib::Server> makeServer(const Router& router, ServerLimits limits = {});

// Binds 127.0.0.1:port. The error says why the port cannot be had.
std::expected<std::unique_ptr<httplib::Server>, std::string> bindServer(const Router& router, int port);
// Prints the listening line and serves until the process ends.
void serve(httplib::Server& server, int port);

}  // namespace core
