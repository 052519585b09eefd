/*
 * Percent-escapes one URL path segment and decodes padded base64 with a cap on the decoded size.
 * pathSegmentEscape keeps unreserved bytes plus "$&+:=@" and turns every other byte, "/" included,
 * into %XX, so its result stays a single segment. decodeBase64 folds each group of four 6-bit
 * digits into 24 bits, writes out three bytes, and finishes with one padded group of two or three
 * digits.
 */
#include "studio/escape.h"

#include "core/text.h"

namespace studio {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Upper-case hex from the high and low nibble: "/" (0x2F) becomes "%2F".
void percent(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string pathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

std::expected<std::string, std::string> decodeBase64(std::string_view s, size_t maxBytes) {
  std::string out;
  unsigned bits = 0;
  int have = 0;      // base64 digits in the current group of four
  int padding = 0;   // "=" seen at the end of the current group
  auto illegal = [](size_t i) { return std::unexpected(core::strf("illegal base64 data at input byte %zu", i)); };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Line breaks are skipped wherever they are, but the byte index in error messages still counts
    // them.
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a group of two or three digits and ends the data.
      if (have < 2 || have + padding >= 4) return illegal(i);
      ++padding;
      continue;
    }
    int v = base64Value(c);
    // A digit after any "=" is refused, so padding can only end the data.
    if (v < 0 || padding > 0) return illegal(i);
    bits = (bits << 6) | static_cast<unsigned>(v);
    if (++have == 4) {
      for (int shift : {16, 8, 0}) {
        // Once maxBytes is reached the output so far is returned, and the rest of the input is not
        // looked at.
        if (out.size() >= maxBytes) return out;
        out += static_cast<char>((bits >> shift) & 0xff);
      }
      bits = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  // An unpadded tail is refused: "QQ" ends with have 2 and padding 0, so the error points at
  // s.size().
  if (have == 1 || have + padding != 4) return illegal(s.size());
  // Two digits give one byte, three give two.
  bits <<= 6 * (4 - have);
  for (int k = 0, shift = 16; k < have - 1; ++k, shift -= 8) {
    if (out.size() >= maxBytes) break;
    out += static_cast<char>((bits >> shift) & 0xff);
  }
  return out;
}

}  // namespace studio
