// Release files (the program, the IDE archive and their digests) fetched from
// the release bucket: https only, redirects followed one hop at a time under
// the same rule, and the published SHA-256 digest beside each file. The
// updater and the workstation bootstrap both fetch this way.
#pragma once

#include <expected>
#include <string>

#include "platform/http_client.h"

namespace core {

// Release files are fetched over https only, unless from a loopback address.
std::expected<void, std::string> checkReleaseScheme(const std::string& url);
// The same rule for one hop of a fetch that started at `first` (redirects
// included): https, or plain http to a loopback address only when `first`
// was a loopback address too.
std::expected<void, std::string> checkReleaseHop(const std::string& url, const std::string& first);
// Where a redirect's Location leads from `base`: an absolute URL as it is,
// "//host/..." with base's scheme, "/path" on base's host, anything else
// beside base's path.
std::string resolveLocation(const std::string& base, const std::string& location);
// Performs a request for a release file, following up to 10 redirects itself
// and holding every hop, the first included, to checkReleaseHop. A
// redirect's own headers and body are not handed to the request's callbacks;
// its deadline covers all hops.
std::expected<platform::HttpResponse, std::string> fetchRelease(platform::HttpRequest req);
// The published SHA-256 digest (lower-case hex) of the release file at `url`,
// from url + ".sha256".
std::expected<std::string, std::string> fetchReleaseDigest(const std::string& url);
// The digest in a ".sha256" file: its first field, 64 hexadecimal digits
// (lower-cased); an error when the file holds none.
std::expected<std::string, std::string> parseDigestFile(const std::string& text);

}  // namespace core
