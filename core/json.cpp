/*
 * Builds, normalises, writes and parses JSON values of nlohmann's ordered type. Objects are
 * written in the order their keys are stored, so key order comes from how a value was built:
 * jsonMap and sortedKeys rebuild objects through a std::map, and parseJSON passes every parsed
 * value through sortedKeys. write walks a value recursively, sending strings and keys through
 * writeString and floats through formatNumber; toJSON and toJSONIndent differ only in the indent
 * they pass. Both parsers measure nesting with jsonNestingDepth and refuse text deeper than
 * kMaxJSONDepth before the library parser sees it.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "core/text.h"

namespace core {

Json jsonMap(std::initializer_list<std::pair<const std::string, Json>> entries) {
  // The map sorts the keys; when a key appears twice, the range constructor keeps the first entry
  // and drops the later one.
  std::map<std::string, Json> sorted(entries.begin(), entries.end());
  Json out = Json::object();
  for (auto& [k, v] : sorted) out[k] = v;
  return out;
}

Json sortedKeys(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, const Json*> sorted;
    // Pointers into `v` avoid copying subtrees before they are sorted; they stay valid because `v`
    // is const and outlives the loop.
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    Json out = Json::object();
    for (auto& [k, p] : sorted) out[k] = sortedKeys(*p);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  // Scalars come back unchanged.
  return v;
}

std::string formatNumber(double v) {
  if (!std::isfinite(v)) return "null";
  // This also catches -0.0, so a negative zero prints as "0".
  if (v == 0) return "0";
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Outside [1e-6, 1e21) plain decimals would be long runs of zeros, so those magnitudes use
  // exponent form; both branches call to_chars without a precision, which gives the shortest text
  // that reads back as the same double.
  if (a < 1e-6 || a >= 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7", as the shortest exponent form reads.
    auto e = s.find('e');
    // Example: 1.5e-7 prints as "1.5e-07"; e is 3, s[5] is '0' and two digits follow, so the zero
    // goes, giving "1.5e-7". A single exponent digit is never stripped.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - (e + 2) > 1)
      s.erase(e + 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string jsonTypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

namespace {

void writeString(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = utf8SequenceLength(s, i, &cp);
    // A length of 0 is read as a byte that starts no valid sequence; only that one byte is
    // replaced and the scan resumes at the next.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (len > 1) {
      // U+2028 and U+2029 are escaped; every other multibyte sequence is copied as it is.
      if (cp == 0x2028 || cp == 0x2029) out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      else out.append(s, i, len);
      i += len;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&':
        out += "\\u00";
        out += hex[(c >> 4) & 0xF];
        out += hex[c & 0xF];
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    // With indent 0 nothing is added, which is the whole difference between compact and indented
    // output.
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<long long>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<unsigned long long>());
      break;
    case Json::value_t::number_float:
      out += formatNumber(v.get<double>());
      break;
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::array: {
      // Empty containers print as [] or {} with no newline inside, even when indented.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      // The closing bracket goes back to the parent's depth. Example with indent 2: [1] at depth 0
      // gives "[", a newline and two spaces, "1", a newline, then "]".
      newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      // Keys are written in stored order and not sorted here; sorting is done when the value is
      // built.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeString(out, it.key());
        out += indent > 0 ? ": " : ":";
        write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string toJSON(const Json& v) {
  std::string out;
  write(out, v, 0, 0);
  return out;
}

std::string toJSONIndent(const Json& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}

size_t jsonNestingDepth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so an escaped quote does not end the string; brackets inside
      // strings are never counted.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      // Returns as soon as the depth passes the limit, so deeper text yields limit + 1 without
      // scanning the rest. Closers with no opener at depth 0 are ignored, and malformed text is
      // left for the parser. Example: [[{}]] gives 3.
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

std::optional<Json> parseJSON(std::string_view text, std::string* error) {
  // The depth check comes first so the library parser never sees text nested past the limit.
  if (jsonNestingDepth(text, kMaxJSONDepth) > kMaxJSONDepth) {
    if (error) *error = strf("JSON nested deeper than %zu levels", kMaxJSONDepth);
    return std::nullopt;
  }
  try {
    // Any parse exception becomes nullopt, with its what() text as the error.
    return sortedKeys(Json::parse(text.begin(), text.end()));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::optional<Json> parseJSONAsIs(std::string_view text) {
  if (jsonNestingDepth(text, kMaxJSONDepth) > kMaxJSONDepth) return std::nullopt;
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string jsonString(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

double jsonNumber(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  // Integer values convert to double here; a missing key, another kind or a non-object all give 0.
  return it->get<double>();
}

}  // namespace core
