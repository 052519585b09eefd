// Standard base64 (RFC 4648 alphabet with "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace capture {

std::string base64Encode(std::string_view data);
// Decodes padded standard base64; line breaks (CR, LF) are skipped. nullopt
// for any other character outside the alphabet, a wrong length or misplaced
// padding.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace capture
