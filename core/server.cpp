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

const std::string& Request::body() {
  if (bodyRead_) return body_;
  bodyRead_ = true;
  if (reader) {
    (*reader)([this](const char* data, size_t len) {
      body_.append(data, len);
      return true;
    });
  } else {
    body_ = raw.body;
  }
  return body_;
}

void Router::add(const std::string& path, Handler h) { routes_[path] = std::move(h); }

const Handler* Router::find(const std::string& path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

void Router::dispatch(Request& r) const {
  if (const Handler* h = find(r.raw.path)) (*h)(r);
  else if (fallback_) fallback_(r);
  else httpError(r, 404, "404 page not found");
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
  std::string given = r.header("X-Morva-Token");
  if (given.empty()) given = r.query("token");
  if (!tool.sessionToken.empty() && constantTimeEquals(given, tool.sessionToken)) return true;
  httpError(r, 401, "unauthorized");
  return false;
}

bool isLoopbackHost(const std::string& hostHeader) {
  std::string host = toLower(hostHeader);
  if (startsWith(host, "[")) {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

namespace {

// Every connection runs on its own thread, so that long-lived event streams
// and relays can never starve short requests such as "/health".
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    active_.fetch_add(1);
    std::thread([this, fn = std::move(fn)] {
      fn();
      active_.fetch_sub(1);
      active_.notify_all();
    }).detach();
  }
  void shutdown() override {
    for (int n = active_.load(); n != 0; n = active_.load()) active_.wait(n);
  }

 private:
  std::atomic<int> active_{0};
};

}  // namespace

std::unique_ptr<httplib::Server> makeServer(const Router& router) {
  auto svr = std::make_unique<httplib::Server>();
  svr->new_task_queue = [] { return new ThreadPerConnection(); };
  // Event streams stay open as long as their clients read; these limits only
  // end connections whose peer has stopped reading or sending altogether.
  svr->set_read_timeout(300, 0);
  svr->set_write_timeout(60, 0);
  svr->set_keep_alive_timeout(5);
  svr->set_keep_alive_max_count(1000);
  svr->set_tcp_nodelay(true);  // small JSON replies go out at once
  // Address reuse only: a second program must not share a port that is taken.
  svr->set_socket_options([](socket_t sock) { platform::exclusiveListenSocket(sock); });

  // A page whose domain is rebound to 127.0.0.1 would send its own host name:
  // such requests never reach a handler.
  svr->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Host") && !isLoopbackHost(req.get_header_value("Host"))) {
      res.status = 403;
      res.set_content("forbidden: requests must name 127.0.0.1 or localhost\n", "text/plain; charset=utf-8");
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

void serve(const Router& router, int port) {
  auto svr = makeServer(router);
  if (!svr->bind_to_port("127.0.0.1", port)) return;
  sayOut(strf("[server] listening on http://127.0.0.1:%d/ui (loopback only)", port));
  svr->listen_after_bind();
}

}  // namespace core
