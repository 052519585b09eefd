/*
 * Computes a SHA-256 digest through OpenSSL's EVP interface: the constructor creates and
 * initialises a context, update feeds it bytes, and finish writes the 32-byte digest. After a
 * successful finish, or when no context could be made, update does nothing and finish returns
 * false.
 */
#include <openssl/evp.h>

#include "platform/sha256.h"

namespace platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx) EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
  if (state_->ctx) EVP_MD_CTX_free(state_->ctx);
}

void Sha256::update(const char* data, size_t n) {
  if (state_->ctx && !state_->finished) EVP_DigestUpdate(state_->ctx, data, n);
}

bool Sha256::finish(unsigned char (&digest)[32]) {
  unsigned int len = 0;
  if (!state_->ctx || state_->finished || EVP_DigestFinal_ex(state_->ctx, digest, &len) != 1 || len != 32) return false;
  state_->finished = true;
  return true;
}

}  // namespace platform
