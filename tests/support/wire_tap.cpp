/*
 * Relays loopback TCP connections from a port the kernel picks to a target port, recording what
 * each client sends. The constructor binds, listens and starts an acceptor thread, and every
 * accepted connection gets its own record in the shared State. State is held by shared_ptr, so the
 * detached relay threads can outlive the WireTap. requests() copies the records under the mutex,
 * then splits them into HTTP requests using Content-Length.
 */
#include "tests/support/wire_tap.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

struct WireTap::State {
  int listenFd = -1;
  int port = 0;
  int target = 0;
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<std::string>> streams;  // client-to-server bytes per connection
};

namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes from `from` to `to` until either side closes; keeps a copy
// when `record` is set.
void pump(int from, int to, std::shared_ptr<WireTap::State> st, std::shared_ptr<std::string> record) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    // A result of zero covers the peer's end of stream; a negative one covers a read error. Both
    // end this direction.
    if (n <= 0) break;
    if (record) {
      std::lock_guard lock(st->mu);
      record->append(buf, static_cast<size_t>(n));
    }
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
    // A failed write leaves part of the chunk unsent, so the copy stops rather than skip bytes.
    if (off < n) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

WireTap::WireTap(int targetPort) : state_(std::make_shared<State>()) {
  state_->target = targetPort;
  state_->listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(state_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(state_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // bind was given port 0, so the kernel chose a free port; getsockname reads it back.
  socklen_t len = sizeof addr;
  ::getsockname(state_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  state_->port = ntohs(addr.sin_port);
  ::listen(state_->listenFd, 64);
  // The thread holds its own copy of the shared_ptr rather than this, so State stays alive for it.
  auto st = state_;
  state_->acceptor = std::thread([st] {
    for (;;) {
      int client = ::accept(st->listenFd, nullptr, nullptr);
      // accept fails once the destructor shuts down and closes the listening socket, and that ends
      // this loop.
      if (client < 0) return;
      int server = connectTo(st->target);
      // When the target refuses, the client is closed and no record is added for it.
      if (server < 0) {
        ::close(client);
        continue;
      }
      auto record = std::make_shared<std::string>();
      {
        std::lock_guard lock(st->mu);
        st->streams.push_back(record);
      }
      std::thread([client, server, st, record] {
        // Server-to-client bytes go through a second thread and are not recorded; both sockets
        // close only after both directions have ended.
        std::thread back([server, client, st] { pump(server, client, st, nullptr); });
        pump(client, server, st, record);
        back.join();
        ::close(client);
        ::close(server);
      }).detach();
    }
  });
}

WireTap::~WireTap() {
  ::shutdown(state_->listenFd, SHUT_RDWR);
  ::close(state_->listenFd);
  if (state_->acceptor.joinable()) state_->acceptor.join();
}

int WireTap::port() const { return state_->port; }

std::string RawRequest::header(const std::string& name) const {
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(start, end - start);
    auto colon = line.find(':');
    // Requiring colon == name.size() makes the match exact, so "Content-Length" does not match a
    // "Content-Length-X" header; the name is compared without regard to case.
    if (colon != std::string::npos && colon == name.size() && ::strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    // Skips the CRLF; the headers that requests() builds end in CRLF, so the last line is followed
    // by the end of the string.
    start = end + 2;
  }
  return {};
}

std::vector<RawRequest> WireTap::requests(const std::string& prefix) const {
  std::vector<std::string> streams;
  {
    std::lock_guard lock(state_->mu);
    // Copies under the lock so that parsing runs without blocking the pumps, which append to these
    // strings.
    for (const auto& s : state_->streams) streams.push_back(*s);
  }
  std::vector<RawRequest> out;
  for (const auto& s : streams) {
    size_t pos = 0;
    while (pos < s.size()) {
      size_t lineEnd = s.find("\r\n", pos);
      size_t headEnd = s.find("\r\n\r\n", pos);
      if (lineEnd == std::string::npos || headEnd == std::string::npos) break;
      RawRequest r;
      r.requestLine = s.substr(pos, lineEnd - pos);
      // The headers keep the CRLF of their last line. For "POST / HTTP/1.1\r\nA: b\r\n\r\n",
      // lineEnd is 15 and headEnd is 21, so this takes substr(17, 6), which is "A: b\r\n".
      r.headers = s.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
      size_t length = 0;
      // Without a Content-Length header, the body is taken as empty.
      if (auto cl = r.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
      size_t bodyStart = headEnd + 4;
      if (bodyStart + length > s.size()) break;  // still arriving
      r.body = s.substr(bodyStart, length);
      pos = bodyStart + length;
      // Requests that do not match are still parsed, so pos moves past their bodies; an empty
      // prefix matches every request.
      if (r.requestLine.rfind(prefix, 0) == 0) out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace testsupport
