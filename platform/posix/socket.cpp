/*
 * Thin POSIX wrappers around a socket passed as an integer handle: poll-based waiting, reads and
 * writes that retry when interrupted, a non-blocking check for a closed peer, and shutdown or
 * close.
 */
#include "platform/socket.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

// Returns 0 on timeout, a negative value when poll fails, and 1 when the socket is ready.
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
  // With MSG_NOSIGNAL, sending to a peer that has gone returns an error instead of raising
  // SIGPIPE, which by default ends the process.
  do put = ::send(static_cast<int>(sock), buf, n, MSG_NOSIGNAL);
  while (put < 0 && errno == EINTR);
  return put;
}

bool socketPeerOpen(std::uintptr_t sock) {
  pollfd p{static_cast<int>(sock), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;  // nothing to read: still open
  char c;
  // MSG_PEEK leaves the byte for the next read. A result of 0 means the peer closed; data waiting,
  // or a would-block or interrupted peek, counts as still open.
  ssize_t n = ::recv(static_cast<int>(sock), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

void shutdownSocket(std::uintptr_t sock) {
  ::shutdown(static_cast<int>(sock), SHUT_RDWR);
}

void closeSocket(std::uintptr_t sock) {
  ::shutdown(static_cast<int>(sock), SHUT_RDWR);
  ::close(static_cast<int>(sock));
}

}  // namespace platform
