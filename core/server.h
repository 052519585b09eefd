// The local control server: request context, route table, token check and
// JSON answers. Paths match exactly; every handler checks its own methods.
#pragma once

#include <functional>
#include <httplib.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/json.h"
#include "core/tool.h"

namespace core {

// One request as a handler sees it.
struct Request {
  Request(const httplib::Request& rq, httplib::Response& rs, const httplib::ContentReader* rd = nullptr)
      : raw(rq), res(rs), reader(rd) {}

  const httplib::Request& raw;
  httplib::Response& res;
  const httplib::ContentReader* reader = nullptr;  // request body still unread, when set

  const std::string& method() const { return raw.method; }
  std::string header(const std::string& name) const { return raw.get_header_value(name); }
  // The first value of a query key, or empty.
  std::string query(const std::string& name) const;
  // The whole request body (read on first use).
  const std::string& body();

 private:
  std::string body_;
  bool bodyRead_ = false;
};

using Handler = std::function<void(Request&)>;

class Router {
 public:
  void add(const std::string& path, Handler h);
  // The handler for paths that no route names.
  void setFallback(Handler h) { fallback_ = std::move(h); }
  const Handler* find(const std::string& path) const;
  void dispatch(Request& r) const;

 private:
  std::unordered_map<std::string, Handler> routes_;
  Handler fallback_;
};

// Plain-text error: status, "text/plain; charset=utf-8", message and a line break.
void httpError(Request& r, int status, const std::string& message);
// JSON answer: "application/json", the value and one line break; 200 unless set.
void writeJSON(Request& r, const Json& value);
// The JSON error answer {"error": message}.
inline Json errorJSON(const std::string& message) { return jsonMap({{"error", message}}); }
// True when the method is one of `allowed`; otherwise answers 405 with `message`.
bool allowMethods(Request& r, std::initializer_list<const char*> allowed, const char* message);
inline bool requirePost(Request& r) { return allowMethods(r, {"POST"}, "POST only"); }
// True when the request carries the session token ("X-Morva-Token", else the
// query key "token"); otherwise answers 401 "unauthorized".
bool requireToken(const Tool& tool, Request& r);
// Byte-for-byte comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(const std::string& a, const std::string& b);
// True for Host header values that name the loopback interface (any port).
bool isLoopbackHost(const std::string& host);

// Builds the HTTP server around the router: one thread per connection, the
// Host check before any routing, and exact-path dispatch.
std::unique_ptr<httplib::Server> makeServer(const Router& router);

// Binds 127.0.0.1:port, prints the listening line and serves until the process
// ends. Returns at once, silently, when the port cannot be bound.
void serve(const Router& router, int port);

}  // namespace core
