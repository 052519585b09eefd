#include "core/server.h"

#include <atomic>
#include <thread>

#include "core/console.h"
#include "core/text.h"
#include "platform/system.h"

namespace core {

std::string Request::query(const std::string& name) const {
  if (!raw.has_param(name.c_str())) return {};
  return raw.get_param_value(name.c_str(), 0);
}

std::string headerValue(const httplib::Request& rq, const std::string& name) {
  auto it = rq.headers.find(name);
  return it == rq.headers.end() ? std::string() : it->second;
}

bool declaresBody(const httplib::Request& rq) {
  return rq.has_header("Content-Length") || rq.has_header("Transfer-Encoding");
}

void Router::add(const std::string& path, Handler h, RouteOptions opts) {
  routes_[path] = Route{std::move(h), opts};
}

namespace {

// A body this much over a route's limit is still read (and dropped) before
// the refusal goes out: a client writes its whole body before it reads the
// reply, and a connection closed on unread data is reset, so the client would
// see a failed write instead of the 413. Anything larger is refused unread.
constexpr size_t kDiscardBeyondLimit = 16u << 20;

size_t discardBound(size_t limit) {
  return limit > SIZE_MAX - kDiscardBeyondLimit ? SIZE_MAX : limit + kDiscardBeyondLimit;
}

// A reader that passes the body on until more than `limit` bytes came; then
// it sets `exceeded`, drops what follows, and fails once past `discardUpTo`.
httplib::ContentReader limitedReader(const httplib::ContentReader& inner, size_t limit, size_t discardUpTo,
                                     bool& exceeded) {
  auto counted = [limit, discardUpTo, &exceeded](httplib::ContentReceiver receiver) {
    return [limit, discardUpTo, &exceeded, receiver = std::move(receiver), seen = size_t{0}](const char* data,
                                                                                            size_t n) mutable {
      seen += n;
      if (seen > limit) {
        exceeded = true;
        return seen <= discardUpTo;
      }
      return receiver(data, n);
    };
  };
  return httplib::ContentReader(
      [&inner, counted](httplib::ContentReceiver receiver) { return inner(counted(std::move(receiver))); },
      [&inner, counted](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
        return inner(std::move(header), counted(std::move(receiver)));
      });
}

void bodyTooLarge(Request& r, size_t limit) {
  httpError(r, 413, strf("request body too large (limit %zu bytes)", limit));
  r.res.set_header("Connection", "close");
}

}  // namespace

void Router::dispatch(Request& r) const {
  auto it = routes_.find(r.raw.path);
  const Route& route = it == routes_.end() ? fallback_ : it->second;
  if (!route.handler) {
    httpError(r, 404, "404 page not found");
    return;
  }
  const size_t limit = route.opts.maxBody;
  // A request that declares no body has none (curl's "-X POST" without data):
  // the library would wait for the connection to close instead.
  const httplib::ContentReader noBody([](httplib::ContentReceiver) { return true; },
                                      [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return true; });
  if (r.reader && !declaresBody(r.raw)) r.reader = &noBody;
  if (r.reader) {
    // A streamed body goes to its handler as it arrives, so nothing past the
    // limit may be read on its behalf; a buffered one is read (and dropped)
    // a while past it.
    const size_t discardUpTo = route.opts.streamed ? limit : discardBound(limit);
    // A declared length beyond that is refused before anything is read.
    if (r.raw.has_header("Content-Length") && r.raw.get_header_value_u64("Content-Length") > discardUpTo) {
      bodyTooLarge(r, limit);
      return;
    }
    bool exceeded = false;
    httplib::ContentReader limited = limitedReader(*r.reader, limit, discardUpTo, exceeded);
    if (route.opts.streamed) {
      r.reader = &limited;
      route.handler(r);
      if (exceeded) bodyTooLarge(r, limit);
      return;
    }
    bool ok = limited([&r](const char* data, size_t n) {
      r.body_.append(data, n);
      return true;
    });
    if (exceeded) {
      bodyTooLarge(r, limit);
      return;
    }
    if (!ok) {
      httpError(r, 400, "failed to read request body");
      return;
    }
    r.reader = nullptr;
    // Request bodies here are JSON; one nested beyond what any reader accepts
    // is refused whatever the route does with a malformed body.
    if (jsonNestingDepth(r.body_) > kMaxJSONDepth) {
      httpError(r, 400, strf("request body: JSON nested deeper than %zu levels", kMaxJSONDepth));
      return;
    }
  } else if (!r.raw.body.empty()) {
    // A request built in-process (the HTTP library reads bodies only through
    // the reader here).
    if (r.raw.body.size() > limit) {
      bodyTooLarge(r, limit);
      return;
    }
    r.body_ = r.raw.body;
  }
  route.handler(r);
}

void httpError(Request& r, int status, const std::string& message) {
  r.res.status = status;
  r.res.set_header("X-Content-Type-Options", "nosniff");
  r.res.set_content(message + "\n", "text/plain; charset=utf-8");
}

void writeJSON(Request& r, const Json& value) {
  if (r.res.status <= 0) r.res.status = 200;
  r.res.set_content(toJSON(value) + "\n", "application/json");
}

bool allowMethods(Request& r, std::initializer_list<const char*> allowed, const char* message) {
  for (const char* m : allowed)
    if (r.method() == m) return true;
  httpError(r, 405, message);
  return false;
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool requireToken(const Tool& tool, Request& r) {
  // The header's bytes exactly as sent; the query value is URL-decoded as any
  // query value is. Either must match the whole token.
  std::string given = r.raw.has_header("X-Morva-Token") ? r.header("X-Morva-Token") : r.query("token");
  if (!tool.sessionToken.empty() && constantTimeEquals(given, tool.sessionToken)) return true;
  httpError(r, 401, "unauthorized");
  return false;
}

bool isLoopbackHost(const std::string& hostHeader) {
  std::string host = toLower(hostHeader);
  std::string port;
  if (startsWith(host, "[::1]")) {
    port = host.substr(5);
    host = "[::1]";
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    // ":" and one to five digits, nothing else.
    if (port[0] != ':' || port.size() < 2 || port.size() > 6) return false;
    for (size_t i = 1; i < port.size(); ++i)
      if (port[i] < '0' || port[i] > '9') return false;
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

namespace {

// Every connection runs on its own thread, so that long-lived event streams
// and relays can never starve short requests such as "/health". Beyond the
// limit a new connection is closed at once.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(size_t max) : max_(static_cast<int>(max)) {}

  bool enqueue(std::function<void()> fn) override {
    if (active_.fetch_add(1) >= max_) {
      active_.fetch_sub(1);
      return false;
    }
    try {
      std::thread([this, fn = std::move(fn)] {
        fn();
        active_.fetch_sub(1);
        active_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      active_.fetch_sub(1);
      return false;
    }
    return true;
  }
  void shutdown() override {
    for (int n = active_.load(); n != 0; n = active_.load()) active_.wait(n);
  }

 private:
  const int max_;
  std::atomic<int> active_{0};
};

bool bodyMethod(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

void plainReply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

std::unique_ptr<httplib::Server> makeServer(const Router& router, ServerLimits limits) {
  auto svr = std::make_unique<httplib::Server>();
  svr->new_task_queue = [max = limits.maxConnections] { return new ThreadPerConnection(max); };
  svr->set_read_timeout(limits.readTimeoutSec, 0);
  svr->set_write_timeout(60, 0);
  svr->set_keep_alive_timeout(5);
  svr->set_keep_alive_max_count(1000);
  svr->set_tcp_nodelay(true);  // small JSON replies go out at once
  // Each route enforces its own body limit (Router::dispatch).
  svr->set_payload_max_length(kNoBodyLimit);
  // Address reuse only: a second program must not share a port that is taken.
  svr->set_socket_options([](socket_t sock) { platform::exclusiveListenSocket(static_cast<std::uintptr_t>(sock)); });

  svr->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Exactly one Host header naming the loopback interface: a page whose
    // domain is rebound to 127.0.0.1 would send its own host name.
    if (req.get_header_value_count("Host") != 1 || !isLoopbackHost(headerValue(req, "Host"))) {
      plainReply(res, 403, "forbidden: requests must name 127.0.0.1 or localhost");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Only methods that carry data may send a body; anything else would be
    // read whole before routing.
    if (!bodyMethod(req.method) && (req.has_header("Transfer-Encoding") ||
                                    (req.has_header("Content-Length") && req.get_header_value_u64("Content-Length") > 0))) {
      plainReply(res, 413, "request body not allowed for " + req.method);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto plain = [&router](const httplib::Request& req, httplib::Response& res) {
    Request r{req, res};
    router.dispatch(r);
  };
  auto withBody = [&router](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    Request r{req, res, &reader};
    router.dispatch(r);
  };
  const std::string any = ".*";
  svr->Get(any, plain);
  svr->Options(any, plain);
  svr->Post(any, withBody);
  svr->Put(any, withBody);
  svr->Patch(any, withBody);
  svr->Delete(any, withBody);
  svr->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content(what + "\n", "text/plain; charset=utf-8");
  });
  return svr;
}

std::expected<std::unique_ptr<httplib::Server>, std::string> bindServer(const Router& router, int port) {
  auto svr = makeServer(router);
  if (!svr->bind_to_port("127.0.0.1", port)) {
    int err = platform::lastSocketError();
    return std::unexpected(err ? errorText(std::error_code(err, std::system_category())) : "bind failed");
  }
  return svr;
}

void serve(httplib::Server& server, int port) {
  sayOut(strf("[server] listening on http://127.0.0.1:%d/ui (loopback only)", port));
  server.listen_after_bind();
}

}  // namespace core
