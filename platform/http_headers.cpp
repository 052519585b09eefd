/*
 * Helpers shared by both HTTP backends: header names compared with ASCII case folded, reply header
 * lines parsed, rules for when a request carries a body and when that body is chunked, and the
 * error text for a failed exchange. HttpResponse::header uses the same comparison.
 */
#include <cctype>

#include "platform/http_common.h"

namespace platform {

namespace detail {

bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

namespace {

// Strips whitespace from both ends, which also removes the CR and LF that a raw header line ends
// with.
std::string trimSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// "GET" → "Get": errors name the method the way the rest of the program
// reports it.
std::string methodName(const std::string& m) {
  if (m.empty()) return "Get";
  std::string out;
  out += static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  for (size_t i = 1; i < m.size(); ++i) out += static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return out;
}

}  // namespace

// Splits at the first colon only, so "Host: a:80\r\n" gives "Host" and "a:80".
std::optional<std::pair<std::string, std::string>> headerField(const std::string& line) {
  auto colon = line.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1))};
}

// GET and HEAD never carry a body; POST, PUT and PATCH always do, even an empty one; any other
// method, such as DELETE, only when it has a body or a body source.
bool sendsBody(const HttpRequest& req, const std::string& method) {
  return method != "GET" && method != "HEAD" &&
         (req.bodySource || !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
}

bool chunkedBody(const HttpRequest& req, const std::string& method) {
  // Only a streamed body whose size is unknown (bodySize below zero) is chunked.
  return sendsBody(req, method) && req.bodySource && req.bodySize < 0;
}

std::string exchangeError(const HttpRequest& req, const std::string& why) {
  return methodName(req.method) + " \"" + req.url + "\": " + why;
}

}  // namespace detail

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (detail::equalFold(k, name)) return v;
  return {};
}

}  // namespace platform
