// Opening a CNG algorithm provider (BCrypt). Callers keep the handle in a
// static: a provider is opened once and shared by every thread.
#pragma once

#include <windows.h>
#include <bcrypt.h>

namespace platform {

// The provider of `algorithm`, or nullptr when the system has none.
inline BCRYPT_ALG_HANDLE openBCryptProvider(LPCWSTR algorithm) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, 0) < 0) h = nullptr;
  return h;
}

}  // namespace platform
