// SHA-256 through the system's CNG provider (BCrypt). The algorithm provider
// is opened once and shared: BCrypt allows hash objects of one provider on
// many threads at once.
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "platform/sha256.h"
#include "platform/win32/bcrypt_provider.h"

namespace platform {

namespace {

BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE alg = openBCryptProvider(BCRYPT_SHA256_ALGORITHM);
  return alg;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;  // the hash object's memory, owned here
  bool finished = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  if (!alg) return;
  DWORD objectLen = 0, got = 0;
  if (BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLen), sizeof objectLen, &got, 0) < 0)
    return;
  state_->object.resize(objectLen);
  if (BCryptCreateHash(alg, &state_->hash, state_->object.data(), objectLen, nullptr, 0, 0) < 0) state_->hash = nullptr;
}

Sha256::~Sha256() {
  if (state_->hash) BCryptDestroyHash(state_->hash);
}

void Sha256::update(const char* data, size_t n) {
  if (!state_->hash || state_->finished) return;
  // BCryptHashData takes a 32-bit length: large pieces go in parts.
  while (n > 0) {
    ULONG part = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
    BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), part, 0);
    data += part;
    n -= part;
  }
}

bool Sha256::finish(unsigned char (&digest)[32]) {
  if (!state_->hash || state_->finished) return false;
  if (BCryptFinishHash(state_->hash, digest, 32, 0) < 0) return false;
  state_->finished = true;
  return true;
}

}  // namespace platform
