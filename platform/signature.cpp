// The system-independent half of the signature checks: the key, digest and
// signature forms. The raw check itself is each system's (verifyP256Raw).
#include "platform/signature.h"

#include <cstddef>

namespace platform {

namespace {

// Gives the value of one hexadecimal digit in either case, or -1 for any other character, so that
// decodeHex rejects the whole text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills exactly N bytes from exactly 2N digits, high digit first: "04" gives 0x04 and "ff" gives
// 0xFF. Any other length or a non-digit gives false, and `out` may be partly written by then.
template <size_t N>
bool decodeHex(std::string_view hex, std::array<unsigned char, N>& out) {
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// Strips spaces, tabs, CR and LF from both ends. A text made only of these gives an empty view,
// which then fails decodeHex's length check.
std::string_view trimmed(std::string_view s) {
  const char* space = " \t\r\n";
  size_t a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

// One DER INTEGER at `at`, left-padded into 32 bytes of `out`.
bool readInteger(std::string_view der, size_t& at, unsigned char* out) {
  if (at + 2 > der.size() || static_cast<unsigned char>(der[at]) != 0x02) return false;
  const size_t len = static_cast<unsigned char>(der[at + 1]);
  // A length of 33 allows a sign byte plus 32 value bytes. For example, 02 21 00 80… passes the
  // minimality test, because the second byte has its top bit set, and becomes n = 32 after the
  // sign byte is skipped. By contrast, 02 01 05 gives 31 zero bytes and then 05.
  if (len == 0 || len > 33 || at + 2 + len > der.size()) return false;
  const auto* v = reinterpret_cast<const unsigned char*>(der.data() + at + 2);
  // `at` moves past this INTEGER before its value is judged, so the next readInteger starts at the
  // element after it.
  at += 2 + len;
  if (v[0] & 0x80) return false;                             // negative
  if (len > 1 && v[0] == 0 && !(v[1] & 0x80)) return false;  // not minimal
  size_t n = len;
  if (v[0] == 0 && len > 1) {  // the sign byte before a value with its top bit set
    ++v;
    --n;
  }
  if (n > 32) return false;
  for (size_t i = 0; i < 32 - n; ++i) out[i] = 0;
  for (size_t i = 0; i < n; ++i) out[32 - n + i] = v[i];
  return true;
}

}  // namespace

std::expected<P256PublicKey, std::string> parseP256PublicKey(std::string_view hex) {
  P256PublicKey key;
  // Only the digit count (130 for the 65-byte array), the digits and the leading 0x04 of the
  // uncompressed form are checked here.
  if (!decodeHex(trimmed(hex), key.point) || key.point[0] != 0x04)
    return std::unexpected(std::string("not a P-256 public key (130 hexadecimal digits of the uncompressed point, "
                                       "starting with 04)"));
  return key;
}

std::expected<std::array<unsigned char, 64>, std::string> parseDerSignature(std::string_view der) {
  std::array<unsigned char, 64> rs{};
  const std::string bad = "not a DER ECDSA signature";
  // The whole SEQUENCE is at most 2 + 2 * 35 bytes, so its length is one byte.
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return std::unexpected(bad);
  size_t len = static_cast<unsigned char>(der[1]);
  // A set top bit would mean a long-form length. The length must also cover exactly the rest of
  // the input, so trailing bytes after the SEQUENCE fail.
  if (len & 0x80 || len + 2 != der.size()) return std::unexpected(bad);
  size_t at = 2;
  // r fills bytes 0–31 and s fills bytes 32–63. The final `at` check rejects anything left after
  // s.
  if (!readInteger(der, at, rs.data()) || !readInteger(der, at, rs.data() + 32) || at != der.size())
    return std::unexpected(bad);
  return rs;
}

std::expected<void, std::string> verifyP256Signature(const P256PublicKey& key, std::string_view sha256Hex,
                                                     std::string_view derSignature) {
  std::array<unsigned char, 32> digest{};
  // The digest text is not trimmed, unlike the key, and must be exactly 64 digits.
  if (!decodeHex(sha256Hex, digest)) return std::unexpected(std::string("not a SHA-256 digest"));
  auto rs = parseDerSignature(derSignature);
  if (!rs) return std::unexpected(rs.error());
  // There are three outcomes: an error from the system, false for a signature that does not match,
  // or true.
  auto ok = verifyP256Raw(key, digest, *rs);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return std::unexpected(std::string("the signature does not verify"));
  return {};
}

}  // namespace platform
