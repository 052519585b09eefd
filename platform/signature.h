// ECDSA P-256 signature checks. A release's digest is signed with the studio's
// private key; the program holds the public key and installs only a release
// whose signature verifies.
//
// The forms, the same on every system:
// - public key: the uncompressed point, 65 bytes 0x04 X Y, written as 130
//   hexadecimal digits;
// - signature: DER, the SEQUENCE of the two INTEGERs r and s (X9.62), as
//   `openssl dgst -sha256 -sign KEY FILE` writes it;
// - what is signed: the SHA-256 digest of the file (ECDSA with SHA-256).
//
// The parsing of these forms is written once (platform/signature.cpp); each
// system checks the raw signature: OpenSSL's libcrypto on POSIX, BCrypt's
// ECDSA_P256 provider on Windows.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace platform {

struct P256PublicKey {
  std::array<unsigned char, 65> point{};  // 0x04 X Y
};

// The key written as 130 hexadecimal digits of the uncompressed point (either
// case, surrounding white space ignored).
std::expected<P256PublicKey, std::string> parseP256PublicKey(std::string_view hex);

// r || s (32 bytes each, big-endian) of a DER signature. Only strict DER is
// taken: minimal lengths, positive minimal INTEGERs of at most 32 value bytes,
// nothing after the SEQUENCE.
std::expected<std::array<unsigned char, 64>, std::string> parseDerSignature(std::string_view der);

// Checks that `derSignature` is `key`'s signature of the SHA-256 digest given
// as 64 hexadecimal digits. The error says why not: an unreadable signature,
// a signature that does not verify, or a key the system cannot use.
std::expected<void, std::string> verifyP256Signature(const P256PublicKey& key, std::string_view sha256Hex,
                                                     std::string_view derSignature);

// The system's own check of a raw signature: true when it verifies, false when
// it does not, an error when the key or the check itself fails.
std::expected<bool, std::string> verifyP256Raw(const P256PublicKey& key, const std::array<unsigned char, 32>& digest,
                                               const std::array<unsigned char, 64>& rs);

}  // namespace platform
