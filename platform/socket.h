// Reading and writing a connected socket with time limits, for the local
// server's connections. `sock` is the system's socket handle.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Waits until the socket can be read (or written, with `forWrite`): 1 when
// it can, 0 when `timeoutMs` passed first, -1 on an error.
int waitSocket(std::uintptr_t sock, bool forWrite, int timeoutMs);
// Reads what is there, up to n bytes: the count, 0 when the peer closed, -1 on
// an error.
long socketRead(std::uintptr_t sock, char* buf, size_t n);
// Writes up to n bytes: the count written, or -1 on an error (a closed peer is
// an error, never a signal).
long socketWrite(std::uintptr_t sock, const char* buf, size_t n);
// False once the peer has closed its end or the connection failed.
bool socketPeerOpen(std::uintptr_t sock);
// Ends both directions without closing the socket: a thread waiting on it
// wakes up and sees the connection end.
void shutdownSocket(std::uintptr_t sock);
// Ends both directions and closes the socket.
void closeSocket(std::uintptr_t sock);

}  // namespace platform
