#include "platform/socket.h"

#include <winsock2.h>

#include <climits>

namespace platform {

namespace {
SOCKET handle(std::uintptr_t sock) { return static_cast<SOCKET>(sock); }
int clampInt(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }
}  // namespace

int waitSocket(std::uintptr_t sock, bool forWrite, int timeoutMs) {
  WSAPOLLFD p{handle(sock), static_cast<SHORT>(forWrite ? POLLOUT : POLLRDNORM), 0};
  int n = WSAPoll(&p, 1, timeoutMs);
  if (n <= 0) return n == 0 ? 0 : -1;
  // A hang-up or error is "ready": the read or write that follows reports it.
  return 1;
}

long socketRead(std::uintptr_t sock, char* buf, size_t n) {
  int got = ::recv(handle(sock), buf, clampInt(n), 0);
  return got == SOCKET_ERROR ? -1 : got;
}

long socketWrite(std::uintptr_t sock, const char* buf, size_t n) {
  int put = ::send(handle(sock), buf, clampInt(n), 0);
  return put == SOCKET_ERROR ? -1 : put;
}

bool socketPeerOpen(std::uintptr_t sock) {
  WSAPOLLFD p{handle(sock), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, 0) <= 0) return true;  // nothing to read: still open
  if (p.revents & (POLLHUP | POLLERR)) return false;
  // Peek without blocking: the socket may be in blocking mode.
  u_long pending = 0;
  if (ioctlsocket(handle(sock), FIONREAD, &pending) != 0) return false;
  if (pending > 0) return true;
  char c;
  return ::recv(handle(sock), &c, 1, MSG_PEEK) > 0;
}

void shutdownSocket(std::uintptr_t sock) {
  ::shutdown(handle(sock), SD_BOTH);
}

void closeSocket(std::uintptr_t sock) {
  ::shutdown(handle(sock), SD_BOTH);
  closesocket(handle(sock));
}

}  // namespace platform
