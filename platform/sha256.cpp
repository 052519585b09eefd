// The digest's hexadecimal form, the same on every system; the backends
// (sha256_openssl.cpp, sha256_bcrypt.cpp) do the hashing.
#include "platform/sha256.h"

namespace platform {

std::string Sha256::hexDigest() {
  unsigned char digest[32];
  if (!finish(digest)) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hexDigest();
}

}  // namespace platform
