#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

int waitSocket(std::uintptr_t sock, bool forWrite, int timeoutMs) {
  pollfd p{static_cast<int>(sock), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int n;
  do n = ::poll(&p, 1, timeoutMs);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  // A hang-up or error is "ready": the read or write that follows reports it.
  return 1;
}

long socketRead(std::uintptr_t sock, char* buf, size_t n) {
  ssize_t got;
  do got = ::recv(static_cast<int>(sock), buf, n, 0);
  while (got < 0 && errno == EINTR);
  return got;
}

long socketWrite(std::uintptr_t sock, const char* buf, size_t n) {
  ssize_t put;
  do put = ::send(static_cast<int>(sock), buf, n, MSG_NOSIGNAL);
  while (put < 0 && errno == EINTR);
  return put;
}

bool socketPeerOpen(std::uintptr_t sock) {
  pollfd p{static_cast<int>(sock), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;  // nothing to read: still open
  char c;
  ssize_t n = ::recv(static_cast<int>(sock), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

void socketAddress(std::uintptr_t sock, bool remote, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = remote ? ::getpeername(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&addr), &len)
                  : ::getsockname(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&addr), &len);
  ip.clear();
  port = 0;
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

void shutdownSocket(std::uintptr_t sock) {
  ::shutdown(static_cast<int>(sock), SHUT_RDWR);
}

void closeSocket(std::uintptr_t sock) {
  ::shutdown(static_cast<int>(sock), SHUT_RDWR);
  ::close(static_cast<int>(sock));
}

}  // namespace platform
