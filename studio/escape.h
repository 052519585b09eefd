// URL escapes and base64 decoding for the studio's relays and file URLs.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/text.h"

namespace studio {

// One URL path segment: letters, digits, "-_.~" and "$&+:=@" stay, every
// other byte becomes %XX (so "/" cannot split the segment).
std::string pathSegmentEscape(std::string_view s);
// A query value: core's escape (letters, digits and "-_.~" stay, a space
// becomes "+", every other byte %XX).
using core::queryEscape;
// Standard base64 (padded; line breaks ignored), keeping at most `maxBytes`
// of the decoded data. The error names the first byte that is not base64.
std::expected<std::string, std::string> decodeBase64(std::string_view s, size_t maxBytes);

}  // namespace studio
