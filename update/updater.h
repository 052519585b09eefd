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

#include "core/release_files.h"
#include "core/text.h"
#include "core/tool.h"
#include "platform/http_client.h"

namespace update {

// Versions compare as core's text helpers compare them; release files are
// fetched as core fetches them (core/release_files.h).
using core::semverNewer;
using core::urlHostName;
using core::checkReleaseScheme;
using core::checkReleaseHop;
using core::resolveLocation;
using core::fetchRelease;
using core::fetchReleaseDigest;
using core::parseDigestFile;

// The release file's path under the release bucket for a platform named in the
// style of platform::osName() and platform::archName().
std::string releasePath(const std::string& os, const std::string& arch);
// The release location of this platform's executable.
std::string releaseURL();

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
