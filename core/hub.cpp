/*
 * Thin helpers for hub and git server requests. Each helper fills a platform::HttpRequest and
 * hands it to platform::httpDo, whose result or error text it returns unchanged.
 */
#include "core/hub.h"

#include "core/settings.h"

namespace core {

std::string hubURL(const std::string& path) { return hubBaseURL() + path; }
std::string gitURL(const std::string& path) { return gitBaseURL() + path; }

std::expected<platform::HttpResponse, std::string> postJSON(const std::string& url, const std::string& authorization,
                                                            const std::string& jsonBody, long timeoutMs) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  // An empty authorization value adds no Authorization header at all, rather than an empty one.
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  req.body = jsonBody;
  req.timeoutMs = timeoutMs;
  return platform::httpDo(req);
}

std::expected<platform::HttpResponse, std::string> getURL(const std::string& url, const std::string& authorization,
                                                          long timeoutMs) {
  // The method is left at the request's default; only the URL, the optional Authorization header
  // and the time-out are set.
  platform::HttpRequest req;
  req.url = url;
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  req.timeoutMs = timeoutMs;
  return platform::httpDo(req);
}

}  // namespace core
