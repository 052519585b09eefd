// The updater: learns the released version from the hub, downloads the
// released executable next to the running one (checked against its published
// SHA-256 digest and the studio's signature of that digest), and swaps it in
// at the next start.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/tool.h"
#include "platform/http_client.h"

namespace update {

// a is newer than b: the first three "."-separated components compared as
// decimal integers (the leading number of each; missing or non-numeric is 0).
bool semverNewer(const std::string& a, const std::string& b);

// The release file's path under the release bucket for a platform named in the
// style of platform::osName() and platform::archName().
std::string releasePath(const std::string& os, const std::string& arch);
// The release location of this platform's executable.
std::string releaseURL();

// The host name of a URL ("hub.example" of "https://user@hub.example:8443/x"),
// without brackets for IPv6 addresses; empty when there is none.
std::string urlHostName(const std::string& url);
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
// Performs a request for a release file (the program, the IDE archive, their
// digests), following up to 10 redirects itself and holding every hop, the
// first included, to checkReleaseHop. A redirect's own headers and body are
// not handed to the request's callbacks; its deadline covers all hops.
std::expected<platform::HttpResponse, std::string> fetchRelease(platform::HttpRequest req);
// The published SHA-256 digest (lower-case hex) of the release file at `url`,
// from url + ".sha256".
std::expected<std::string, std::string> fetchReleaseDigest(const std::string& url);
// The digest in a ".sha256" file: its first field, 64 hexadecimal digits
// (lower-cased); an error when the file holds none.
std::expected<std::string, std::string> parseDigestFile(const std::string& text);

// The files next to the executable.
std::string newPath(const std::string& exe);       // exe + ".new"
std::string downloadPath(const std::string& exe);  // exe + ".new.download"
std::string oldPath(const std::string& exe);       // exe + ".old"
std::string markerPath(const std::string& exe);    // ".update-ready" in the exe's folder

// At start-up before anything else: when the marker asks for it, moves the
// executable aside, promotes ".new" and runs it with `args` (args[0] is the
// program name). Returns when there is nothing to do or the swap failed.
void applyPendingUpdate(const std::vector<std::string>& args);

// One check of the hub's version, and a download when one is due. A check
// that starts while another runs is skipped. A release is kept only when its
// digest file matches it and the signature beside the digest
// (".sha256.sig") is the release key's (MORVA_RELEASE_PUBKEY); a build
// without a usable key refuses every update. Refusals are recorded as
// "update: ..." and printed to standard error.
void checkOnce(core::updaterState& st);

// The synchronous start-up check: when it downloads an update, writes the
// marker and runs this executable again with `args` for the swap.
void checkAndApplyOnStartup(core::updaterState& st, const std::vector<std::string>& args);

// Runs checkOnce every 300 seconds, the first time 300 seconds from now.
void startUpdateChecker(std::shared_ptr<core::updaterState> st);

// Writes the marker and ends the process half a second later, after
// `beforeExit` (which stops a running recording so that its record is
// written); "no update ready" when nothing was downloaded.
std::expected<void, std::string> applyAndExit(core::updaterState& st, std::function<void()> beforeExit = {});

}  // namespace update
