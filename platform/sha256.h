// SHA-256 digests (release downloads are checked against a published digest).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// An incremental SHA-256 hasher: feed it pieces, then read the digest once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, size_t n);
  // 64 lower-case hexadecimal digits; the hasher is finished afterwards.
  std::string hexDigest();

 private:
  // The backend's part: finishes the hash into 32 bytes; false when the
  // system's hasher failed or was finished already.
  bool finish(unsigned char (&digest)[32]);
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of one piece of data, as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace platform
