// Requests to the hub service and the studio's git server.
#pragma once

#include <expected>
#include <string>

#include "platform/http_client.h"

namespace core {

std::string hubURL(const std::string& path);  // hub base URL + path
std::string gitURL(const std::string& path);  // git server base URL + path

// "token " + token, or "Bearer " + token.
inline std::string tokenAuth(const std::string& token) { return "token " + token; }
inline std::string bearerAuth(const std::string& token) { return "Bearer " + token; }

// POSTs a JSON body to a full URL with an optional Authorization value.
std::expected<platform::HttpResponse, std::string> postJSON(const std::string& url, const std::string& authorization,
                                                            const std::string& jsonBody, long timeoutMs);
// GETs a full URL with an optional Authorization value.
std::expected<platform::HttpResponse, std::string> getURL(const std::string& url, const std::string& authorization,
                                                          long timeoutMs);

}  // namespace core
