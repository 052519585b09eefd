// A throwaway release signing key, made with OpenSSL's command-line tool the
// way a studio makes its own, and signatures by it in the form the release
// script publishes (DER, `openssl dgst -sha256 -sign`).
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

class ReleaseKey {
 public:
  ReleaseKey();

  const std::string& pemPath() const { return pem_; }
  // The public key as the program takes it (MORVA_RELEASE_PUBKEY): 130
  // hexadecimal digits of the uncompressed point.
  const std::string& publicHex() const { return publicHex_; }
  // This key's signature of `data`'s SHA-256 digest.
  std::string sign(const std::string& data) const;

 private:
  TempDir dir_;
  std::string pem_;
  std::string publicHex_;
};

}  // namespace testsupport
