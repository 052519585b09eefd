/*
 * Reads optional fields of a parsed object into existing variables, leaving them untouched when
 * the key is missing or null and otherwise returning an error text that names the key and the kind
 * found.
 */
#include "core/json_fields.h"

#include <limits>

namespace core {

std::expected<void, std::string> readStringField(const Json& obj, const std::string& key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(key + " is " + jsonTypeName(*it) + ", not a string");
  out = it->get<std::string>();
  return {};
}

std::expected<void, std::string> readInt64Field(const Json& obj, const std::string& key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return std::unexpected(key + " is " + jsonTypeName(*it) + ", not an integer");
  // is_number_integer covers unsigned values too, so an unsigned value above the int64 maximum,
  // such as 9223372036854775808, is refused here before get<int64_t>() reads it; a float such as
  // 1.0 already fails the check above.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::unexpected(key + " does not fit in a 64-bit integer");
  out = it->get<int64_t>();
  return {};
}

std::expected<void, std::string> readStringFields(const Json& obj,
                                                  std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (auto [key, out] : fields)
    if (auto ok = readStringField(obj, key, *out); !ok) return ok;
  return {};
}

}  // namespace core
