/*
 * Checks and fetches release files. Every URL a fetch touches must be https, or plain http to a
 * loopback host when the fetch began at a loopback web address. fetchRelease turns off the
 * client's own redirect following and performs each hop itself. It checks each hop with
 * checkReleaseHop, resolves each Location with resolveLocation, and spreads one time budget over
 * all the hops. fetchReleaseDigest fetches url + ".sha256" through it, and parseDigestFile takes
 * the digest from that body.
 */
#include "core/release_files.h"

#include <algorithm>
#include <chrono>

#include "core/text.h"

namespace core {

namespace {

// The whole fetch of a digest file.
constexpr long kDigestTimeoutMs = 10000;

// 127.x.y.z written as four decimal fields.
bool isLoopbackIPv4(const std::string& host) {
  auto parts = splitOn(host, '.');
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

bool isLoopbackHost(const std::string& url) {
  std::string host = toLower(urlHostName(url));
  return host == "localhost" || host == "::1" || isLoopbackIPv4(host);
}

bool isRedirect(int status) {
  // Other 3xx replies, 304 among them, are not followed and go back to the caller as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Hops count from 0, so 10 redirects are followed and an 11th is an error: at most 11 requests.
constexpr int kMaxRedirects = 10;

}  // namespace

// The first hop is judged against itself, so plain http passes only for a loopback http URL.
std::expected<void, std::string> checkReleaseScheme(const std::string& url) { return checkReleaseHop(url, url); }

std::expected<void, std::string> checkReleaseHop(const std::string& url, const std::string& first) {
  std::string lower = toLower(url);
  if (startsWith(lower, "https://")) return {};
  const std::string firstLower = toLower(first);
  const bool firstIsWeb = startsWith(firstLower, "https://") || startsWith(firstLower, "http://");
  if (startsWith(lower, "http://") && isLoopbackHost(url) && firstIsWeb && isLoopbackHost(first)) return {};
  return std::unexpected("refusing " + url + ": release files are fetched over https only");
}

std::string resolveLocation(const std::string& base, const std::string& location) {
  size_t schemeEnd = location.find("://");
  if (schemeEnd != std::string::npos && location.find_first_of("/?#") > schemeEnd) return location;
  size_t baseScheme = base.find("://");
  if (baseScheme == std::string::npos) return location;
  if (startsWith(location, "//")) return base.substr(0, baseScheme + 1) + location;
  size_t pathStart = base.find_first_of("/?#", baseScheme + 3);
  const std::string origin = base.substr(0, pathStart);
  if (startsWith(location, "/")) return origin + location;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

std::expected<platform::HttpResponse, std::string> fetchRelease(platform::HttpRequest req) {
  const std::string first = req.url;
  const long budgetMs = req.timeoutMs;
  const auto started = std::chrono::steady_clock::now();
  // A redirect reply is this function's business: its headers and body do
  // not reach the caller's callbacks.
  auto onHeaders = std::move(req.onHeaders);
  auto onData = std::move(req.onData);
  bool redirect = false;
  // The client must not follow redirects itself, or its hops would skip checkReleaseHop.
  req.followRedirects = false;
  req.onHeaders = [&](int status, const platform::HttpHeaders& headers) {
    redirect = isRedirect(status);
    if (!redirect && onHeaders) onHeaders(status, headers);
  };
  // A redirect's body is accepted and dropped so the transfer completes. Otherwise the caller's
  // onData decides whether to go on.
  if (onData) req.onData = [&](const char* data, size_t n) { return redirect || onData(data, n); };

  for (int hop = 0;; ++hop) {
    if (auto ok = checkReleaseHop(req.url, first); !ok) return std::unexpected(ok.error());
    if (budgetMs > 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // For example, a budget of 10000 with 9500 ms spent leaves 500 ms for this hop. The floor of
      // 1 means a time-out of zero or below is never passed.
      req.timeoutMs = std::max<long>(1, budgetMs - static_cast<long>(spent.count()));
    }
    // Reset so that a previous hop's redirect does not drop this hop's data.
    redirect = false;
    auto res = platform::httpDo(req);
    if (!res || !isRedirect(res->status)) return res;
    const std::string location = trim(res->header("Location"));
    // A redirect without a Location goes back to the caller as the response.
    if (location.empty()) return res;
    if (hop == kMaxRedirects) return std::unexpected(strf("%s \"%s\": stopped after %d redirects",
                                                                req.method.c_str(), first.c_str(), kMaxRedirects));
    // The target is resolved against the current hop, not the first URL.
    req.url = resolveLocation(req.url, location);
  }
}

std::expected<std::string, std::string> fetchReleaseDigest(const std::string& url) {
  platform::HttpRequest req;
  req.url = url + ".sha256";
  req.timeoutMs = kDigestTimeoutMs;
  // The 10 s budget above covers every hop of the digest fetch.
  req.maxBodyBytes = 4096;
  auto res = fetchRelease(req);
  if (!res) return std::unexpected("cannot fetch digest: " + res.error());
  // Any status other than 200, 404 included, is reported as no digest.
  if (res->status != 200) return std::unexpected(strf("no digest: HTTP %d from %s", res->status, req.url.c_str()));
  auto digest = parseDigestFile(res->body);
  if (!digest) return std::unexpected(digest.error() + " at " + req.url);
  return digest;
}

std::expected<std::string, std::string> parseDigestFile(const std::string& text) {
  auto fields = splitFields(text);
  if (fields.empty()) return std::unexpected(std::string("empty digest file"));
  // Upper-case hex is accepted by lower-casing it first.
  std::string d = toLower(fields[0]);
  bool hex = d.size() == 64;
  for (char c : d) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) return std::unexpected(std::string("no SHA-256 digest in the digest file"));
  return d;
}

}  // namespace core
