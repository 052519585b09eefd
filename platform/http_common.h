// What both HTTP backends (libcurl, WinHTTP) do the same way: header names
// and lines, which requests carry a body, and how a failed exchange is named.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/http_client.h"

namespace platform::detail {

// Header names compare without regard to ASCII case.
bool equalFold(const std::string& a, const std::string& b);

// One "Name: value" line of a reply's head (with or without its line end),
// name and value trimmed; nothing when the line has no colon.
std::optional<std::pair<std::string, std::string>> headerField(const std::string& line);

// Whether a request with this method (the request's own, or what the backend
// sends for it) carries a body, and whether that body goes out in chunks
// (a streamed body of unknown length).
bool sendsBody(const HttpRequest& req, const std::string& method);
bool chunkedBody(const HttpRequest& req, const std::string& method);

// A failed exchange as the rest of the program reports it:
// `Get "https://host/path": why`.
std::string exchangeError(const HttpRequest& req, const std::string& why);

}  // namespace platform::detail
