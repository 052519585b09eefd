#include "capture/base64.h"

#include <array>

namespace capture {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  static constexpr auto table = decodeTable();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  int n = 0, pad = 0;
  bool ended = false;
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (ended) return std::nullopt;  // nothing may follow a padded group
    if (c == '=') {
      if (n < 2) return std::nullopt;
      quad[n++] = 0;
      ++pad;
    } else {
      if (pad > 0 || table[c] < 0) return std::nullopt;
      quad[n++] = static_cast<uint32_t>(table[c]);
    }
    if (n == 4) {
      uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<char>(v >> 16));
      if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
      if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
      n = 0;
      if (pad) ended = true;
    }
  }
  if (n != 0) return std::nullopt;
  return out;
}

}  // namespace capture
