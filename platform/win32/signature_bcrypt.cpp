// ECDSA P-256 checks through the system's CNG provider (BCrypt), which takes
// the key as an ECCPUBLIC blob (X and Y after a small header) and the
// signature as raw r || s.
#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "platform/signature.h"
#include "platform/win32/bcrypt_provider.h"

namespace platform {

std::expected<bool, std::string> verifyP256Raw(const P256PublicKey& key, const std::array<unsigned char, 32>& digest,
                                               const std::array<unsigned char, 64>& rs) {
  static const BCRYPT_ALG_HANDLE alg = openBCryptProvider(BCRYPT_ECDSA_P256_ALGORITHM);
  if (!alg) return std::unexpected(std::string("cannot check the signature: no ECDSA P-256 provider"));
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.point.data() + 1, 64);
  BCRYPT_KEY_HANDLE handle = nullptr;
  if (BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle, blob.data(), static_cast<ULONG>(blob.size()),
                          0) < 0)
    return std::unexpected(std::string("the public key is not a point of the P-256 curve"));
  NTSTATUS status = BCryptVerifySignature(handle, nullptr, const_cast<PUCHAR>(digest.data()),
                                          static_cast<ULONG>(digest.size()), const_cast<PUCHAR>(rs.data()),
                                          static_cast<ULONG>(rs.size()), 0);
  BCryptDestroyKey(handle);
  // STATUS_INVALID_SIGNATURE, or a parameter error for r or s out of range:
  // either way the signature does not verify.
  return status >= 0;
}

}  // namespace platform
