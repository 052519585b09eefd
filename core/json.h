// The one JSON writer of the program.
//
// Objects keep their insertion order: records are built field by field in
// declaration order, and objects that stand for maps are built with
// jsonMap(), which sorts their keys. Values parsed from text with
// parseJSON() come back with their object keys sorted, as maps.
//
// Output rules: compact; "<", ">" and "&" as \u003c, \u003e and \u0026;
// numbers in their shortest round-trip form in plain decimal notation for
// ordinary magnitudes (a zero float is "0"); invalid UTF-8 as U+FFFD.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core {

using Json = nlohmann::ordered_json;

// An object with its keys in ascending byte order.
Json jsonMap(std::initializer_list<std::pair<const std::string, Json>> entries);
// Returns `v` with the keys of every object in it sorted (recursively).
Json sortedKeys(const Json& v);

// Compact JSON text.
std::string toJSON(const Json& v);
// JSON text indented by two spaces per level (configuration files).
std::string toJSONIndent(const Json& v);

// The deepest nesting of arrays and objects that parseJSON accepts.
inline constexpr size_t kMaxJSONDepth = 256;

// The deepest nesting of arrays and objects in JSON text, counted without
// building anything (counting stops once `limit` is passed).
size_t jsonNestingDepth(std::string_view text, size_t limit = kMaxJSONDepth);

// Parses text; object keys come back sorted. nullopt when it does not parse
// or nests deeper than kMaxJSONDepth. The error text, when asked for, says
// where. Callers bound the size of what they pass (request bodies by the
// server's limits, hub replies by the client's).
std::optional<Json> parseJSON(std::string_view text, std::string* error = nullptr);

// The same limits, with object keys left in their text order: for readers
// that only look values up (no sorting copy, for large files).
std::optional<Json> parseJSONAsIs(std::string_view text);

// Accessors that read a missing key or a value of another type as empty.
std::string jsonString(const Json& obj, const std::string& key);
double jsonNumber(const Json& obj, const std::string& key);

// The kind of a value as decoding errors name it: "string", "number", "bool",
// "array", "object" or "null".
std::string jsonTypeName(const Json& v);

// Shortest round-trip text of a double, as the writer prints it.
std::string formatNumber(double v);

}  // namespace core
