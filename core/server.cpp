#include "core/server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include "core/console.h"
#include "core/text.h"
#include "platform/socket.h"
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

namespace {

// True when a request declares a body: a Content-Length or a Transfer-Encoding.
// Without either a request has no body, and nothing is read.
bool declaresBody(const httplib::Request& rq) {
  return rq.has_header("Content-Length") || rq.has_header("Transfer-Encoding");
}

bool currentClientConnected();

}  // namespace

bool Request::clientConnected() const { return currentClientConnected(); }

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

bool sendFile(Request& r, const std::string& path, const std::string& contentType) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  const auto size = std::filesystem::file_size(path, ec);
  if (!*file || ec) return false;
  r.res.status = 200;
  r.res.set_content_provider(
      static_cast<size_t>(size), contentType, [file](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[64 * 1024];
        file->seekg(static_cast<std::streamoff>(offset));
        file->read(buf, static_cast<std::streamsize>(std::min(length, sizeof buf)));
        const auto got = file->gcount();
        // A file that shrank meanwhile ends the reply short: the client sees
        // a broken download, not made-up bytes.
        return got > 0 && sink.write(buf, static_cast<size_t>(got));
      });
  return true;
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
  // The header's value whole (nothing after an encoded NUL is dropped); when
  // it is empty, the query value, URL-decoded as any query value is. Either
  // must match the whole token.
  std::string given = r.header("X-Morva-Token");
  if (given.empty()) given = r.query("token");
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

using Clock = std::chrono::steady_clock;

int millis(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// The open connections. One that is waiting for a request (its headers not
// yet complete, or idle between requests) can be ended to make room for a new
// one: clients that connect and then trickle or send nothing cannot keep the
// server's slots from everyone else. A connection is counted as starting from
// its acceptance until its thread has put it on the list.
class Connections {
 public:
  struct Entry {
    std::uintptr_t sock;
    bool waiting = true;
    bool ended = false;
    Clock::time_point since = Clock::now();
  };
  using Handle = std::list<Entry>::iterator;

  void starting() {
    std::lock_guard lock(mu_);
    ++starting_;
  }
  // A connection that was counted as starting and will never be added.
  void abandoned() {
    std::lock_guard lock(mu_);
    --starting_;
  }
  Handle add(std::uintptr_t sock) {
    std::lock_guard lock(mu_);
    if (starting_ > 0) --starting_;
    list_.push_back(Entry{sock});
    return std::prev(list_.end());
  }
  void setWaiting(Handle h, bool waiting) {
    std::lock_guard lock(mu_);
    h->waiting = waiting;
    h->since = Clock::now();
  }
  // After this the socket may be closed: nothing here touches it again.
  void remove(Handle h) {
    std::lock_guard lock(mu_);
    list_.erase(h);
  }
  // Makes room for a new connection: shuts down the one that has waited
  // longest. False when none waits and none is still starting: in a burst
  // the connections accepted last may not be on the list yet, and each of
  // them waits for its first request, so the new one is let in beside them.
  bool makeRoom() {
    std::lock_guard lock(mu_);
    Entry* oldest = nullptr;
    for (auto& e : list_)
      if (e.waiting && !e.ended && (!oldest || e.since < oldest->since)) oldest = &e;
    if (!oldest) return starting_ > 0;
    oldest->ended = true;
    platform::shutdownSocket(oldest->sock);
    return true;
  }

 private:
  std::mutex mu_;
  std::list<Entry> list_;
  int starting_ = 0;
};

// Every connection runs on its own thread, so that long-lived event streams
// and relays can never starve short requests such as "/health". At the limit a
// new connection takes the place of one that is waiting for a request; when
// none waits, it is closed at once.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(size_t max, Connections& connections)
      : max_(static_cast<int>(max)), connections_(connections) {}

  bool enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(count_->mu);
      // Connections that were told to end may still be finishing: a few more
      // than the limit run for a moment, never many.
      if (count_->active >= max_ && (count_->active >= max_ + kEndingAllowance || !connections_.makeRoom()))
        return false;
      ++count_->active;
    }
    connections_.starting();
    try {
      // The count is shared with the thread: it outlives this queue, which is
      // destroyed as soon as shutdown() has seen the last thread finish.
      std::thread([count = count_, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(count->mu);
        if (--count->active == 0) count->idle.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      connections_.abandoned();
      std::lock_guard lock(count_->mu);
      --count_->active;
      return false;
    }
    return true;
  }
  void shutdown() override {
    std::unique_lock lock(count_->mu);
    count_->idle.wait(lock, [this] { return count_->active == 0; });
  }

 private:
  static constexpr int kEndingAllowance = 64;
  struct Count {
    std::mutex mu;
    std::condition_variable idle;
    int active = 0;
  };
  const int max_;
  Connections& connections_;
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

// One request's turn on a connection. Reads wait at most the read time-out
// each, and until the headers are complete at most until the header
// deadline: a client that trickles its headers a byte at a time cannot hold
// the connection (and its thread) for longer than that.
class ConnectionStream : public httplib::Stream {
 public:
  // `readable`: the caller has just seen data waiting, so the first read
  // need not wait for it.
  ConnectionStream(socket_t sock, const ServerLimits& limits, bool readable)
      : sock_(static_cast<std::uintptr_t>(sock)),
        knownReadable_(readable),
        readTimeoutMs_(limits.readTimeoutSec * 1000),
        writeTimeoutMs_(limits.writeTimeoutSec * 1000),
        headerDeadline_(Clock::now() + std::chrono::seconds(limits.headerTimeoutSec)) {}

  // The request's headers are in: from now on only the read time-out counts.
  void headersComplete() { headersPending_ = false; }
  bool headersPending() const { return headersPending_; }

  bool is_readable() const override { return buffered() > 0 || knownReadable_ || waitReadable(); }
  bool is_writable() const override {
    return platform::waitSocket(sock_, true, writeTimeoutMs_) > 0 && platform::socketPeerOpen(sock_);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (buffered() == 0) {
      // Small reads (the header lines are read a byte at a time) are served
      // from a buffer; large ones go straight to the caller.
      if (!knownReadable_ && !waitReadable()) return -1;
      knownReadable_ = false;
      if (size >= sizeof buf_) return platform::socketRead(sock_, ptr, size);
      long n = platform::socketRead(sock_, buf_, sizeof buf_);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, buffered());
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  // No wait before a write: the socket's send time-out (the write time-out)
  // bounds a write to a client that does not read, and a closed peer fails
  // the write itself. Waiting first would cost three system calls a write.
  //
  // The status line and headers of a reply whose body has a known, non-zero
  // length are held back and go out in one send with the body's first piece:
  // one packet for a small reply instead of two. (Streamed replies without a
  // length, event streams among them, send their headers at once.)
  ssize_t write(const char* ptr, size_t size) override {
    std::string_view data(ptr, size);
    if (held_.empty() && isHeadOfSizedReply(data)) {
      held_.assign(data);
      return static_cast<ssize_t>(size);
    }
    if (!held_.empty()) {
      held_.append(data);
      bool sent = flush();
      return sent ? static_cast<ssize_t>(size) : -1;
    }
    return platform::socketWrite(sock_, ptr, size);
  }
  // Sends what is held back; false when the connection failed.
  bool flush() {
    std::string out = std::move(held_);
    held_.clear();
    for (size_t at = 0; at < out.size();) {
      long n = platform::socketWrite(sock_, out.data() + at, out.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // The server listens on loopback only and nothing here reads a request's
  // addresses: they are not looked up.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return static_cast<socket_t>(sock_); }

 private:
  size_t buffered() const { return len_ - off_; }
  static bool isHeadOfSizedReply(std::string_view data) {
    return data.starts_with("HTTP/1.1 ") && data.ends_with("\r\n\r\n") &&
           data.find("\r\nContent-Length: ") != std::string_view::npos &&
           data.find("\r\nContent-Length: 0\r\n") == std::string_view::npos;
  }
  bool waitReadable() const {
    int timeout = readTimeoutMs_;
    if (headersPending_) {
      int left = millis(headerDeadline_ - Clock::now());
      if (left == 0) return false;
      timeout = std::min(timeout, left);
    }
    return platform::waitSocket(sock_, false, timeout) > 0;
  }

  std::uintptr_t sock_;
  bool knownReadable_;
  int readTimeoutMs_;
  int writeTimeoutMs_;
  Clock::time_point headerDeadline_;
  bool headersPending_ = true;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
  std::string held_;
};

// The connection this thread serves (each connection has a thread of its own).
struct CurrentConnection {
  ConnectionStream* stream;
  Connections* connections;
  Connections::Handle handle;
};
thread_local CurrentConnection* currentConnection = nullptr;

bool currentClientConnected() {
  return !currentConnection ||
         platform::socketPeerOpen(static_cast<std::uintptr_t>(currentConnection->stream->socket()));
}

// Called once a request's headers are in: the connection is busy, no longer
// waiting, until its reply is written.
void requestArrived() {
  if (!currentConnection) return;
  currentConnection->stream->headersComplete();
  currentConnection->connections->setWaiting(currentConnection->handle, false);
}

// The library's server with connections read through ConnectionStream.
class LocalServer : public httplib::Server {
 public:
  explicit LocalServer(const ServerLimits& limits) : limits_(limits) {
    new_task_queue = [this] { return new ThreadPerConnection(limits_.maxConnections, connections_); };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    const auto handle = static_cast<std::uintptr_t>(sock);
    const Connections::Handle entry = connections_.add(handle);
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0 && nextRequestArrives(sock); --left) {
      ConnectionStream stream(sock, limits_, true);
      CurrentConnection current{&stream, &connections_, entry};
      currentConnection = &current;
      bool closed = false;
      ok = process_request(stream, "", 0, "", 0, left == 1, closed, nullptr);
      // Headers held back for a body that never came (a HEAD request).
      ok = stream.flush() && ok;
      currentConnection = nullptr;
      connections_.setWaiting(entry, true);
      // A request whose headers never came whole (overdue, or malformed) ends
      // the connection: what follows on it cannot be trusted to be a request.
      if (!ok || closed || stream.headersPending()) break;
    }
    connections_.remove(entry);
    platform::closeSocket(handle);
    return ok;
  }

  // Waits up to the keep-alive time-out for the next request's first bytes,
  // looking now and then whether the server is stopping.
  bool nextRequestArrives(socket_t sock) const {
    const auto until = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    for (;;) {
      if (svr_sock_ == INVALID_SOCKET) return false;
      int ready = platform::waitSocket(static_cast<std::uintptr_t>(sock), false, 10);
      if (ready != 0) return ready > 0;
      if (Clock::now() >= until) return false;
    }
  }

  ServerLimits limits_;
  Connections connections_;
};

bool bodyMethod(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

void plainReply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

std::unique_ptr<httplib::Server> makeServer(const Router& router, ServerLimits limits) {
  auto svr = std::make_unique<LocalServer>(limits);
  svr->set_read_timeout(limits.readTimeoutSec, 0);
  svr->set_write_timeout(limits.writeTimeoutSec, 0);
  svr->set_keep_alive_timeout(limits.keepAliveSec);
  svr->set_keep_alive_max_count(1000);
  svr->set_tcp_nodelay(true);  // small JSON replies go out at once
  // Each route enforces its own body limit (Router::dispatch).
  svr->set_payload_max_length(kNoBodyLimit);
  // Address reuse only: a second program must not share a port that is taken.
  svr->set_socket_options([](socket_t sock) { platform::exclusiveListenSocket(static_cast<std::uintptr_t>(sock)); });

  svr->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    requestArrived();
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
