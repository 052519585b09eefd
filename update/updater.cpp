/*
 * Keeps the running executable in step with the hub's released version. checkOnce fetches the
 * hub's VERSION text and decides whether to download: a newer version, or the same version with a
 * different file size. download keeps the release as ".new" only after its SHA-256 digest and
 * P-256 signature both check out, and only then is updateReady set. applyAndExit or
 * checkAndApplyOnStartup writes a marker file and ends or re-executes the process. On the next
 * start, applyPendingUpdate sees the marker, swaps in ".new" (keeping ".old") and re-executes.
 * Each updaterState field this file touches is read and written under st.mu.
 */
#include "update/updater.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/console.h"
#include "core/hub.h"
#include "core/release_files.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace update {

namespace {

constexpr long kVersionTimeoutMs = 10000;
constexpr long kHeadTimeoutMs = 10000;
constexpr long kDownloadTimeoutMs = 120000;
constexpr long kDigestTimeoutMs = 10000;
// A DER ECDSA P-256 signature is at most 72 bytes.
constexpr size_t kMaxSignatureBytes = 1024;

// Failed checks stamp lastChecked too, so the state shows when the last attempt ran.
void recordError(core::updaterState& st, const std::string& text) {
  std::lock_guard lock(st.mu);
  st.lastError = text;
  st.lastChecked = core::Clock::now();
}

std::string renameError(const std::string& from, const std::string& to, const std::error_code& ec) {
  return "rename " + from + " " + to + ": " + core::errorText(ec);
}

// Released file size differs from the running executable's (HEAD of the
// release location); every doubt counts as equal.
bool releaseSizeDiffers(const std::string& url) {
  platform::HttpRequest req;
  req.method = "HEAD";
  req.url = url;
  req.timeoutMs = kHeadTimeoutMs;
  auto res = fetchRelease(req);
  if (!res || res->status != 200) return false;
  std::string cl = core::trim(res->header("Content-Length"));
  long long announced = 0;
  // The whole header must be a positive number. Example: "12345" against a 12000-byte executable
  // returns true, while "12x", "0" or a missing header returns false.
  auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), announced);
  if (ec != std::errc() || p != cl.data() + cl.size() || announced <= 0) return false;
  auto exe = platform::executablePath();
  if (!exe) return false;
  std::error_code sec;
  auto size = fs::file_size(*exe, sec);
  if (sec) return false;
  return static_cast<long long>(size) != announced;
}

// Why a download did not leave a ".new" file: a failure of the download (the
// snapshot shows it after "download: "), or the reason a release was refused
// for its signature.
struct DownloadFailure {
  std::string text;
  // Set for signature refusals, which checkOnce reports with the release version and also writes
  // to standard error.
  bool refused = false;
};

std::unexpected<DownloadFailure> failed(std::string text) { return std::unexpected(DownloadFailure{std::move(text)}); }
std::unexpected<DownloadFailure> refused(std::string text) {
  return std::unexpected(DownloadFailure{std::move(text), true});
}

// Checks the release signature beside the digest (url + ".sha256.sig"): the
// studio's signature of the file's SHA-256 digest `digestHex`.
std::expected<void, DownloadFailure> checkSignature(const std::string& url, const std::string& digestHex,
                                                    const platform::P256PublicKey& key) {
  platform::HttpRequest req;
  req.url = url + ".sha256.sig";
  req.timeoutMs = kDigestTimeoutMs;
  // Accepts at most 1024 bytes of signature body.
  req.maxBodyBytes = kMaxSignatureBytes;
  auto res = fetchRelease(req);
  // Every failure here is a refusal, not a download failure: a fetch error, a non-200 reply or a
  // bad signature. checkOnce therefore reports it as a refused release.
  if (!res) return refused("cannot fetch its signature: " + res.error());
  if (res->status != 200) return refused(core::strf("no signature (HTTP %d from %s)", res->status, req.url.c_str()));
  // The signature is checked against the hex digest text computed from the downloaded bytes.
  if (auto ok = platform::verifyP256Signature(key, digestHex, res->body); !ok)
    return refused(ok.error() + " (" + req.url + ")");
  return {};
}

// Downloads the release file to ".download", checks its digest and the
// studio's signature of it, and renames it to ".new". No partial or unchecked
// file is left behind on failure.
std::expected<void, DownloadFailure> download(const std::string& url, const std::string& exe,
                                              const platform::P256PublicKey& key) {
  const std::string part = downloadPath(exe);
  std::FILE* f = nullptr;
  bool writeFailed = false;
  platform::Sha256 hasher;
  platform::HttpRequest req;
  req.url = url;
  req.timeoutMs = kDownloadTimeoutMs;
  // Only a 200 reply's body is written; an error reply's body is dropped.
  int status = 0;
  // onData reads the status set here. Until a status arrives it is 0, so any data is dropped.
  req.onHeaders = [&](int s, const platform::HttpHeaders&) { status = s; };
  req.onData = [&](const char* data, size_t n) {
    if (status != 200) return true;
    // The file is opened on the first data of a 200 reply, so a failed request never creates it.
    if (!f && !(f = std::fopen(part.c_str(), "wb"))) {
      writeFailed = true;
      return false;
    }
    if (std::fwrite(data, 1, n, f) != n) {
      writeFailed = true;
      return false;
    }
    hasher.update(data, n);
    return true;
  };

  auto removePart = [&] {
    std::error_code ec;
    fs::remove(part, ec);
  };
  auto res = fetchRelease(req);
  // The file is closed before any result is examined, so every path below sees it closed. A failed
  // close counts as a write failure.
  bool closeFailed = f && std::fclose(f) != 0;
  if (!res) {
    removePart();
    return failed(res.error());
  }
  if (res->status != 200) {
    removePart();
    return failed(core::strf("HTTP %d from %s", res->status, url.c_str()));
  }
  if (writeFailed || closeFailed) {
    removePart();
    return failed("write " + part + ": cannot write the download");
  }
  // An empty 200 body never opened the file, so an empty file is created here; its digest is that
  // of zero bytes.
  if (!f) {  // an empty body: the file was never opened
    if (auto w = platform::writeFile(part, "", 0666); !w) return failed(w.error());
  }
  std::string got = hasher.hexDigest();
  auto want = fetchReleaseDigest(url);
  if (!want) {
    removePart();
    return failed(want.error());
  }
  // A mismatch deletes the download, and the message shows both digests.
  if (got != *want) {
    removePart();
    return failed("digest mismatch: the release file's SHA-256 is " + got + ", " + url + ".sha256 says " + *want);
  }
  if (auto signedOk = checkSignature(url, got, key); !signedOk) {
    removePart();
    return std::unexpected(signedOk.error());
  }
  std::error_code ec;
  // Any earlier ".new" is removed first. ec is then overwritten by the rename, so only the
  // rename's failure is checked.
  fs::remove(newPath(exe), ec);
  fs::rename(part, newPath(exe), ec);
  if (ec) {
    removePart();
    return failed(renameError(part, newPath(exe), ec));
  }
  return {};
}

std::expected<void, std::string> writeMarker(const std::string& exe) {
  return platform::writeFile(markerPath(exe), core::rfc3339(core::Clock::now()), 0644);
}

}  // namespace

// Any os other than "windows" appends "-os-arch" to a fixed base name. Windows ignores arch and
// always gets the one ".exe" name.
std::string releasePath(const std::string& os, const std::string& arch) {
  if (os == "windows") return "/team-tool/latest/MorvaTeamTool.exe";
  return "/team-tool/latest/morva-team-tool-" + os + "-" + arch;
}

std::string releaseURL() { return core::releaseBaseURL() + releasePath(platform::osName(), platform::archName()); }

std::string newPath(const std::string& exe) { return exe + ".new"; }
// The ".new.download" name differs from ".new", so a half-written download never looks like a
// finished one. The marker is one fixed name in the executable's folder, not derived from the file
// name.
std::string downloadPath(const std::string& exe) { return exe + ".new.download"; }
std::string oldPath(const std::string& exe) { return exe + ".old"; }
std::string markerPath(const std::string& exe) { return (fs::path(exe).parent_path() / ".update-ready").string(); }

// Does nothing without the marker. A marker without a ".new" file is simply removed.
void applyPendingUpdate(const std::vector<std::string>& args) {
  auto exe = platform::executablePath();
  if (!exe) return;
  std::error_code ec;
  const std::string marker = markerPath(*exe);
  if (!fs::exists(marker, ec)) return;
  auto removeMarker = [&] {
    std::error_code rec;
    fs::remove(marker, rec);
  };
  const std::string fresh = newPath(*exe), old = oldPath(*exe);
  if (!fs::exists(fresh, ec)) {
    removeMarker();
    return;
  }
  // Any earlier ".old" is discarded so the rename below can take its name, which keeps only one
  // previous version.
  fs::remove(old, ec);
  // The new file must stay executable: it takes the running file's mode.
  if (auto perms = fs::status(*exe, ec).permissions(); !ec) fs::permissions(fresh, perms, ec);
  // The running file is moved aside rather than overwritten. If this fails, the executable is
  // still in place and the marker is dropped.
  fs::rename(*exe, old, ec);
  if (ec) {
    core::sayErr("[update] cannot archive current exe: " + renameError(*exe, old, ec));
    removeMarker();
    return;
  }
  fs::rename(fresh, *exe, ec);
  if (ec) {
    // The old file is moved back, but the rollback's own error is not reported. ".new" stays on
    // disk, but without the marker it is not tried again at start-up.
    core::sayErr("[update] cannot promote .new exe: " + renameError(fresh, *exe, ec) + " \xE2\x80\x94 rolling back");
    std::error_code back;
    fs::rename(old, *exe, back);
    removeMarker();
    return;
  }
  removeMarker();
  core::sayOut("[update] applied \xE2\x80\x94 launching new version");
  // A return from replaceProgram means the exec failed; the swap is already done, so the next
  // start runs the new file.
  std::string err = platform::replaceProgram(*exe, args);
  core::sayErr("[update] failed to exec new version: " + err);
}

void checkOnce(core::updaterState& st) {
  std::string current;
  {
    std::lock_guard lock(st.mu);
    if (st.checking) return;  // the running check covers this one; two must not share ".download"
    st.checking = true;
    current = st.currentVersion;
  }
  // Clears checking on every return path below, including the early error returns.
  struct Done {
    core::updaterState& st;
    ~Done() {
      std::lock_guard lock(st.mu);
      st.checking = false;
    }
  } done{st};

  auto res = core::getURL(core::hubURL("/VERSION"), "", kVersionTimeoutMs);
  if (!res) return recordError(st, res.error());
  if (res->status != 200) return recordError(st, core::strf("HTTP %d", res->status));
  std::string latest = core::trim(res->body);
  // Text that is only whitespace counts as empty.
  if (latest.empty()) return recordError(st, "empty VERSION file");

  bool ready;
  {
    std::lock_guard lock(st.mu);
    st.latestVersion = latest;
    st.lastChecked = core::Clock::now();
    st.lastError.clear();
    ready = st.updateReady;
  }
  // Once a download is ready, later checks only refresh latestVersion and never download again.
  if (ready) return;
  // A hub version older than the local one never causes a downgrade.
  if (semverNewer(current, latest)) {
    core::sayOut(core::strf("[update] local v%s is ahead of hub v%s \xE2\x80\x94 keeping local build", current.c_str(),
                            latest.c_str()));
    return;
  }
  const std::string url = releaseURL();
  // For equal versions, only a size change starts a download; a failed HEAD request counts as no
  // change.
  if (!semverNewer(latest, current)) {
    if (!releaseSizeDiffers(url)) return;
    core::sayOut(core::strf("[update] same version v%s but binary size changed \xE2\x80\x94 downloading rebuild",
                            latest.c_str()));
  }
  // Without the studio's public key no release can be verified: none is
  // fetched, and none installed.
  const std::string keyText = core::releasePublicKey();
  auto key = platform::parseP256PublicKey(keyText);
  if (!key) {
    // The key text is cut to 140 characters before quoting so the message stays short.
    std::string text = "update: updates refused: no release key to check them with: MORVA_RELEASE_PUBKEY " +
                       core::goQuote(keyText.substr(0, 140)) + " is " + key.error();
    core::sayErr(text);
    return recordError(st, text);
  }
  auto exe = platform::executablePath();
  if (!exe) return recordError(st, "download: " + exe.error());
  if (auto ok = download(url, *exe, *key); !ok) {
    // Plain download failures are only recorded, with a "download: " prefix; refusals are also
    // written to standard error.
    if (!ok.error().refused) return recordError(st, "download: " + ok.error().text);
    std::string text = "update: release v" + latest + " refused: " + ok.error().text;
    core::sayErr(text);
    return recordError(st, text);
  }
  {
    std::lock_guard lock(st.mu);
    // Set only after ".new" exists and has passed both checks.
    st.updateReady = true;
  }
  core::sayOut(core::strf("[update] downloaded v%s \xE2\x80\x94 ready to apply", latest.c_str()));
}

void checkAndApplyOnStartup(core::updaterState& st, const std::vector<std::string>& args) {
  // Runs one check on the calling thread. If it leaves an update ready, the marker is written and
  // the program re-executed so applyPendingUpdate swaps in ".new" at the next start.
  checkOnce(st);
  {
    std::lock_guard lock(st.mu);
    if (!st.updateReady) return;
  }
  core::sayOut("[update] new version downloaded on startup \xE2\x80\x94 applying now");
  auto exe = platform::executablePath();
  std::string err;
  if (exe) {
    (void)writeMarker(*exe);
    err = platform::replaceProgram(*exe, args);
  } else {
    err = exe.error();
  }
  // Reaching here means the re-exec failed. The marker is removed so the next start does not swap.
  core::sayErr("[update] startup re-exec failed: " + err);
  if (exe) {
    std::error_code ec;
    fs::remove(markerPath(*exe), ec);
  }
}

// The first check runs only after the first 300-second wait. The detached thread holds its own
// reference to the state and loops until the process ends.
void startUpdateChecker(std::shared_ptr<core::updaterState> st) {
  std::thread([st] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(300));
      checkOnce(*st);
    }
  }).detach();
}

// Returns right after writing the marker. A detached thread waits 500 ms, giving the caller time
// to send its reply, then runs beforeExit and flushes stdio. It ends the process with _Exit, which
// skips static destructors and atexit handlers.
std::expected<void, std::string> applyAndExit(core::updaterState& st, std::function<void()> beforeExit) {
  {
    std::lock_guard lock(st.mu);
    if (!st.updateReady) return std::unexpected(std::string("no update ready"));
  }
  auto exe = platform::executablePath();
  if (!exe) return std::unexpected(exe.error());
  if (auto ok = writeMarker(*exe); !ok) return ok;
  core::sayOut("[update] marker written \xE2\x80\x94 exiting for swap");
  std::thread([beforeExit = std::move(beforeExit)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (beforeExit) beforeExit();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
  return {};
}

}  // namespace update
