// The updater against a fake hub and release bucket, with a copy of the built
// program in a temporary folder (the update files live next to it). The
// program trusts a throwaway release key made for these tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/sha256.h"
#include "platform/system.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"
#include "tests/support/release_key.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The release file's path on the fake hub for this platform. Its digest and signature sit at the
// same path plus ".sha256" and ".sha256.sig". The full release location a test expects in an error
// is hub.url() + kReleasePath, as the loops below build it.
const std::string kReleasePath =
    "/releases" + update::releasePath(platform::osName(), platform::archName());

// The probe program is published as the release. Once it has been swapped in and started, it
// prints "probe v9.9.9 started with:" and its arguments, which lets a test see both that the
// release runs and what arguments it got.
std::string probeBytes() { return readFile(MORVA_UPDATE_PROBE); }

// One key per test process, made on the first call. Because it is a function-local static, every
// publish() signature and every trusting() public key come from the same pair, so a signature by
// any other key must fail to verify.
const ReleaseKey& releaseKey() {
  static const ReleaseKey key;
  return key;
}

// The options of a program that trusts the tests' release key.
ProgramOptions trusting(ProgramOptions o) {
  // emplace leaves an existing entry alone. A case that sets MORVA_RELEASE_PUBKEY itself, such as
  // "no release key", keeps its own value instead of the test key.
  o.env.emplace("MORVA_RELEASE_PUBKEY", releaseKey().publicHex());
  return o;
}

// Serves `body` as the release file, `digest` as its published digest and the
// release key's signature of `body` beside the digest.
void publish(FakeHub& hub, const std::string& body, const std::string& digest) {
  // The signature is made over the release body itself. The digest file is served separately, so a
  // test can break either one on its own.
  hub.reply(kReleasePath, 200, body, "application/octet-stream");
  // The digest file is written as "hex, two spaces, file name, newline", the form parseDigestFile
  // accepts with a trailing name.
  hub.reply(kReleasePath + ".sha256", 200, digest + "  morva-team-tool\n", "text/plain");
  hub.reply(kReleasePath + ".sha256.sig", 200, releaseKey().sign(body), "application/octet-stream");
}

// A copy of the built program in its own folder.
struct ProgramCopy {
  // dir is declared before exe so it is built first: exe's initializer reads it.
  TempDir dir;
  std::string exe = dir / "morva-team-tool";
  // The copy is made executable with mode 0755. The swap test later checks that the swapped-in
  // release still has this mode.
  ProgramCopy() {
    fs::copy_file(MORVA_PROGRAM, exe);
    fs::permissions(exe, fs::perms(0755));
  }
  // The marker lives in the folder as ".update-ready", not as a suffix on the executable's name.
  std::string marker() const { return dir / ".update-ready"; }
  bool has(const std::string& suffix) const { return fs::exists(exe + suffix); }
};

struct UpdateTest : ::testing::Test {
  FakeHub hub;
  ProgramCopy copy;

  void release(const std::string& body, const std::string& digest) { publish(hub, body, digest); }

  // Defaults to a run that is waited on until it serves. Desktop-mode starts pass empty args and
  // waitReady=false, because those runs may restart or exit before they ever serve.
  std::unique_ptr<Program> start(std::vector<std::string> args = {"-subprocess"}, bool waitReady = true) {
    ProgramOptions o;
    o.args = std::move(args);
    o.executable = copy.exe;
    o.waitReady = waitReady;
    return std::make_unique<Program>(hub.url(), trusting(o));
  }

  // Polls "/health" until the updater snapshot satisfies `done`. With
  // `recheck`, asks for a check now and then: one that starts while the
  // previous check is still finishing is skipped.
  core::Json waitUpdater(Program& p, const std::function<bool(const core::Json&)>& done, bool recheck = false) {
    // u keeps the last snapshot seen, so a timeout still returns something the caller's EXPECTs
    // can print.
    core::Json u;
    // 300 polls, 50 ms apart, give up after about 15 s.
    for (int i = 0; i < 300; ++i) {
      // Asks for a check on every 10th poll, about every 0.5 s. A single request can be skipped
      // while an earlier check is still finishing.
      if (recheck && i % 10 == 0) p.get("/update/check");
      auto res = p.get("/health");
      if (res && res->status == 200) {
        u = json(res->body)["updater"];
        if (done(u)) return u;
      }
      std::this_thread::sleep_for(50ms);
    }
    return u;
  }

  // /update/check answers at once and the check runs in the background, so this polls until the
  // check has an outcome. A check that ends with neither a ready update nor an error never meets
  // the condition and runs to the timeout. Tests expecting that outcome call waitUpdater with
  // their own condition instead.
  core::Json checkAndWait(Program& p) {
    auto res = p.get("/update/check");
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(res->body, "{\"checking\":true}\n");
    }
    return waitUpdater(p, [](const core::Json& u) {
      return u["update_ready"] == true || !u["last_error"].get<std::string>().empty();
    });
  }
};

TEST_F(UpdateTest, NewerVersionDownloadsVerifiedFileAndIsReady) {
  // The surrounding whitespace is trimmed: latest_version comes out as "4.28.0".
  hub.reply("/VERSION", 200, " 4.28.0\n", "text/plain");
  std::string body = probeBytes();
  release(body, platform::sha256Hex(body));
  auto p = start();
  auto u = checkAndWait(*p);
  EXPECT_EQ(u["update_ready"], true);
  EXPECT_EQ(u["latest_version"], "4.28.0");
  // 4.27.21 is the version this build reports, the version the comparisons in these tests are
  // measured against.
  EXPECT_EQ(u["current_version"], "4.27.21");
  EXPECT_EQ(u["last_error"], "");
  // A timestamp other than the zero time shows that a check has completed.
  EXPECT_NE(u["last_checked"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(p->waitOut("[update] downloaded v4.28.0 \xE2\x80\x94 ready to apply\n"));
  EXPECT_TRUE(readFile(copy.exe + ".new") == body);
  // .new.download is the in-progress name. Its absence, with .new present, shows the finished
  // download was renamed into place.
  EXPECT_FALSE(copy.has(".new.download"));

  // A later check keeps the file and downloads nothing again.
  hub.reply("/VERSION", 200, "4.29.0", "text/plain");
  // recheck is needed because a single check request may be skipped. The wait ends once 4.29.0 has
  // been seen; a single request for the release file then shows the ready .new was kept, not
  // fetched again.
  u = waitUpdater(*p, [](const core::Json& u) { return u["latest_version"] == "4.29.0"; }, true);
  EXPECT_EQ(u["update_ready"], true);
  EXPECT_EQ(hub.requests(kReleasePath).size(), 1u);
}

TEST_F(UpdateTest, HubBehindKeepsLocalBuild) {
  // 4.27.3 is older than 4.27.21 because the fields are compared as numbers (21 > 3), not as text.
  hub.reply("/VERSION", 200, "4.27.3", "text/plain");
  release(probeBytes(), platform::sha256Hex(probeBytes()));
  auto p = start();
  p->get("/update/check");
  EXPECT_TRUE(p->waitOut("[update] local v4.27.21 is ahead of hub v4.27.3 \xE2\x80\x94 keeping local build\n"));
  auto u = waitUpdater(*p, [](const core::Json& u) { return u["latest_version"] == "4.27.3"; });
  EXPECT_EQ(u["update_ready"], false);
  // The release file is never requested, not even with HEAD, when the hub is behind.
  EXPECT_TRUE(hub.requests(kReleasePath).empty());
  EXPECT_FALSE(copy.has(".new"));
}

// For the same version the updater sends a HEAD for the release and compares its Content-Length
// with the local executable's size. This handler reports exactly the local size, so nothing should
// be fetched.
TEST_F(UpdateTest, SameVersionSameSizeDownloadsNothing) {
  hub.reply("/VERSION", 200, "4.27.21", "text/plain");
  auto size = fs::file_size(copy.exe);
  hub.on(kReleasePath, [size](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Content-Length", std::to_string(size));
  });
  auto p = start();
  p->get("/update/check");
  auto heads = hub.waitFor(kReleasePath);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].method, "HEAD");
  // The first check has ended once a later one gets as far as the size test.
  for (int i = 0; i < 100 && hub.requests(kReleasePath).size() < 2; ++i) {
    p->get("/update/check");
    hub.waitFor(kReleasePath, 2, 200ms);
  }
  EXPECT_GE(hub.requests(kReleasePath).size(), 2u);
  // Only HEAD requests: no GET was ever made for the release body.
  for (const auto& r : hub.requests(kReleasePath)) EXPECT_EQ(r.method, "HEAD");
  EXPECT_EQ(p->out().find("binary size changed"), std::string::npos);
  EXPECT_FALSE(copy.has(".new"));
}

// Same version, but the published probe has a different size from the copied program, so the size
// test leads to a full download.
TEST_F(UpdateTest, SameVersionDifferentSizeDownloadsRebuild) {
  hub.reply("/VERSION", 200, "4.27.21", "text/plain");
  std::string body = probeBytes();
  release(body, platform::sha256Hex(body));
  auto p = start();
  auto u = checkAndWait(*p);
  EXPECT_EQ(u["update_ready"], true);
  EXPECT_TRUE(p->out().find("[update] same version v4.27.21 but binary size changed \xE2\x80\x94 downloading rebuild\n") !=
              std::string::npos);
  EXPECT_TRUE(readFile(copy.exe + ".new") == body);
}

// A release that cannot be fetched, or is not the one its digest and the
// release key's signature vouch for, is refused: the reason is in the
// snapshot (a refusal for the signature or the key also on standard error),
// and no file is left next to the program.
TEST_F(UpdateTest, FailedAndRefusedDownloadsLeaveNoFileAndRecordTheReason) {
  // Never trusted by the program. Signatures it makes are well formed but made by the wrong key.
  static const ReleaseKey otherKey;
  const std::string body = probeBytes(), digest = platform::sha256Hex(body);
  // Passed as the public key in the "no release key" case; the expected error shows it is rejected
  // as not a P-256 key.
  const std::string placeholder = "studio-release-public-key-not-set";
  // fetched: whether the release file is requested (once) or not at all. Only the key case is
  // refused before any download. printed: the "update: " refusals also go to standard error, while
  // "download: " failures must not print an "update: " line there.
  struct Case {
    const char* name;
    std::function<void(FakeHub&)> arrange;
    std::string error;  // "{url}" is the release location
    bool printed;
    std::map<std::string, std::string> env = {};
    bool fetched = true;  // whether the release file is asked for
  } cases[] = {
      {"release 404", [](FakeHub& h) { h.reply(kReleasePath, 404, "no such key", "text/plain"); },
       "download: HTTP 404 from {url}", false},
      {"digest missing", [](FakeHub& h) { h.reply(kReleasePath + ".sha256", 404, "no such key", "text/plain"); },
       "download: no digest: HTTP 404 from {url}.sha256", false},
      {"digest mismatch",
       [](FakeHub& h) { h.reply(kReleasePath + ".sha256", 200, platform::sha256Hex("something else"), "text/plain"); },
       "download: digest mismatch: the release file's SHA-256 is " + digest + ", {url}.sha256 says " +
           platform::sha256Hex("something else"),
       false},
      {"signature missing", [](FakeHub& h) { h.reply(kReleasePath + ".sha256.sig", 404, "no such key", "text/plain"); },
       "update: release v4.28.0 refused: no signature (HTTP 404 from {url}.sha256.sig)", true},
      {"signature by another key",
       [&](FakeHub& h) { h.reply(kReleasePath + ".sha256.sig", 200, otherKey.sign(body), "application/octet-stream"); },
       "update: release v4.28.0 refused: the signature does not verify ({url}.sha256.sig)", true},
      {"the release key's signature of another file",
       [](FakeHub& h) {
         // Made by the trusted key but over other bytes. This shows the signature is checked
         // against this release body, not just against the key.
         h.reply(kReleasePath + ".sha256.sig", 200, releaseKey().sign("another file"), "application/octet-stream");
       },
       "update: release v4.28.0 refused: the signature does not verify ({url}.sha256.sig)", true},
      {"not a signature",
       [](FakeHub& h) { h.reply(kReleasePath + ".sha256.sig", 200, "<html>an error page</html>", "text/html"); },
       "update: release v4.28.0 refused: not a DER ECDSA signature ({url}.sha256.sig)", true},
      {"no release key", [](FakeHub&) {},
       "update: updates refused: no release key to check them with: MORVA_RELEASE_PUBKEY \"" + placeholder +
           "\" is not a P-256 public key (130 hexadecimal digits of the uncompressed point, starting with 04)",
       true, {{"MORVA_RELEASE_PUBKEY", placeholder}}, false},
  };
  // Each case gets a fresh hub and program copy, so request counts and leftover files do not carry
  // over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub h;
    ProgramCopy pc;
    h.reply("/VERSION", 200, "4.28.0", "text/plain");
    // A complete, valid release is published first; arrange then alters one piece of it.
    publish(h, body, digest);
    c.arrange(h);
    std::string want = c.error;
    // Replaces every "{url}" (5 characters) with the release location; the signature and digest
    // errors contain it with a suffix.
    for (size_t at; (at = want.find("{url}")) != std::string::npos;) want.replace(at, 5, h.url() + kReleasePath);
    ProgramOptions o;
    o.executable = pc.exe;
    // The case's env is set before trusting(), whose emplace then leaves a case-supplied key in
    // place.
    o.env = c.env;
    Program p(h.url(), trusting(o));
    auto u = checkAndWait(p);
    EXPECT_EQ(u["last_error"], want);
    EXPECT_EQ(u["update_ready"], false);
    EXPECT_EQ(u["latest_version"], "4.28.0");
    if (c.printed) {
      EXPECT_TRUE(p.waitErr(want + "\n")) << p.err();
    } else {
      EXPECT_EQ(p.err().find("update: "), std::string::npos) << p.err();
    }
    EXPECT_EQ(h.requests(kReleasePath).size(), c.fetched ? 1u : 0u);
    EXPECT_FALSE(pc.has(".new"));
    EXPECT_FALSE(pc.has(".new.download"));
    // Nothing is ready, so nothing can be applied.
    auto apply = p.post("/update/apply", "");
    ASSERT_TRUE(apply);
    EXPECT_EQ(apply->body, "{\"error\":\"no update ready\"}\n");
  }
}

TEST_F(UpdateTest, HubErrorsAreRecorded) {
  auto p = start();
  hub.reply("/VERSION", 503, "down", "text/plain");
  auto u = checkAndWait(*p);
  // A hub status other than 200 is recorded as "HTTP <status>".
  EXPECT_EQ(u["last_error"], "HTTP 503");
  // A VERSION file holding only whitespace trims to empty and is refused as "empty VERSION file".
  hub.reply("/VERSION", 200, "  \n", "text/plain");
  u = waitUpdater(*p, [](const core::Json& u) { return u["last_error"] == "empty VERSION file"; }, true);
  EXPECT_EQ(u["last_error"], "empty VERSION file");
  // latest_version still reads the build's own version: neither failed check replaced it.
  EXPECT_EQ(u["latest_version"], "4.27.21");
}

TEST_F(UpdateTest, PlainHttpReleaseOutsideLoopbackIsRefused) {
  hub.reply("/VERSION", 200, "4.28.0", "text/plain");
  ProgramOptions o;
  o.executable = copy.exe;
  // MORVA_RELEASE_URL moves release downloads to a plain-http, non-loopback host. The expected
  // error is a scheme refusal, not a network failure.
  o.env["MORVA_RELEASE_URL"] = "http://releases.invalid";
  Program p(hub.url(), trusting(o));
  auto u = checkAndWait(p);
  // rfind(prefix, 0) == 0 is a starts-with test; the rest of the location depends on the
  // platform's file name.
  EXPECT_EQ(u["last_error"].get<std::string>().rfind("download: refusing http://releases.invalid/team-tool/", 0), 0u)
      << u["last_error"];
  EXPECT_EQ(u["update_ready"], false);
}

// Every redirect hop is held to the https-only rule, for the program, its
// digest and the signature alike: a loopback release location may pass a
// request on along loopback, never to a plain-http host elsewhere.
TEST_F(UpdateTest, RedirectsToPlainHttpElsewhereAreRefused) {
  // Each case redirects one of the three files to this plain-http host. The error prefix then
  // shows which fetch refused: the program ("download:"), the digest ("download: cannot fetch
  // digest:") or the signature ("update: ... refused").
  const std::string elsewhere = "http://releases.invalid/team-tool/latest/file";
  const std::string refusal = ": release files are fetched over https only";
  const struct {
    std::string redirected, location, error;
  } cases[] = {
      {kReleasePath, elsewhere, "download: refusing " + elsewhere + refusal},
      {kReleasePath + ".sha256", elsewhere + ".sha256",
       "download: cannot fetch digest: refusing " + elsewhere + ".sha256" + refusal},
      {kReleasePath + ".sha256.sig", elsewhere + ".sha256.sig",
       "update: release v4.28.0 refused: cannot fetch its signature: refusing " + elsewhere + ".sha256.sig" + refusal},
  };
  const std::string body = probeBytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirected);
    FakeHub h;
    ProgramCopy pc;
    h.reply("/VERSION", 200, "4.28.0", "text/plain");
    publish(h, body, platform::sha256Hex(body));
    // Installed after publish() on the same path, so this handler takes over that file with a 302.
    h.on(c.redirected, [&](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", c.location);
    });
    // Designated initializer: every option except the executable keeps its default.
    Program p(h.url(), trusting({.executable = pc.exe}));
    auto u = checkAndWait(p);
    EXPECT_EQ(u["last_error"], c.error);
    EXPECT_EQ(u["update_ready"], false);
    EXPECT_FALSE(pc.has(".new"));
    EXPECT_FALSE(pc.has(".new.download"));
  }
}

// Redirects that stay on loopback are followed, relative ones included, for
// the program, its digest and the signature.
TEST_F(UpdateTest, RedirectsAlongLoopbackAreFollowed) {
  hub.reply("/VERSION", 200, "4.28.0", "text/plain");
  const std::string body = probeBytes();
  // Three redirect forms: a host-relative path here, an absolute loopback URL for the digest, and
  // a path-relative name for the signature.
  hub.on(kReleasePath, [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/mirror/file");
  });
  hub.on(kReleasePath + ".sha256", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", hub.url() + "/mirror/file.sha256");
  });
  hub.on(kReleasePath + ".sha256.sig", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "mirrored.sig");
  });
  hub.reply("/mirror/file", 200, body, "application/octet-stream");
  hub.reply("/mirror/file.sha256", 200, platform::sha256Hex(body), "text/plain");
  // "mirrored.sig" resolves against the signature's own folder. That folder is hard-coded here and
  // relies on releasePath putting files under /team-tool/latest/.
  hub.reply("/releases/team-tool/latest/mirrored.sig", 200, releaseKey().sign(body), "application/octet-stream");
  auto p = start();
  auto u = checkAndWait(*p);
  EXPECT_EQ(u["last_error"], "");
  EXPECT_EQ(u["update_ready"], true);
  EXPECT_TRUE(readFile(copy.exe + ".new") == body);
}

TEST_F(UpdateTest, OverlappingChecksDownloadOnce) {
  hub.reply("/VERSION", 200, "4.28.0", "text/plain");
  std::string body = probeBytes();
  release(body, platform::sha256Hex(body));
  hub.on(kReleasePath, [body](const httplib::Request&, httplib::Response& res) {
    // The 1.5 s delay keeps the first download running while the other two check requests arrive.
    std::this_thread::sleep_for(1500ms);  // keeps the first download running while the others start
    res.status = 200;
    res.set_content(body, "application/octet-stream");
  });
  auto p = start();
  for (int i = 0; i < 3; ++i) p->get("/update/check");
  auto u = waitUpdater(*p, [](const core::Json& u) { return u["update_ready"] == true; });
  EXPECT_EQ(u["update_ready"], true);
  // One GET despite three check requests: overlapping checks do not start a second download.
  EXPECT_EQ(hub.requests(kReleasePath).size(), 1u);
  EXPECT_TRUE(readFile(copy.exe + ".new") == body);
}

TEST_F(UpdateTest, ApplyNeedsPostAndToken) {
  auto p = start();
  auto get = p->get("/update/apply");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "POST only\n");
  // The false argument leaves the token off, as the 401 replies show. The check endpoint needs the
  // token too.
  auto noToken = p->post("/update/apply", "", false);
  EXPECT_EQ(noToken->status, 401);
  auto check = p->get("/update/check", false);
  EXPECT_EQ(check->status, 401);
  auto none = p->post("/update/apply", "");
  EXPECT_EQ(none->body, "{\"error\":\"no update ready\"}\n");
  // Waits long enough that an exit or marker caused by the no-op apply would show up in the checks
  // below.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(p->get("/health"));  // still running
  EXPECT_FALSE(fs::exists(copy.marker()));
}

// Check, apply (marker and exit), then the next start swaps in the release
// and runs it with the same arguments.
TEST_F(UpdateTest, ApplyWritesMarkerExitsAndNextStartSwaps) {
  hub.reply("/VERSION", 200, "4.28.0", "text/plain");
  std::string body = probeBytes();
  release(body, platform::sha256Hex(body));
  std::string original = readFile(copy.exe);
  {
    auto p = start();
    ASSERT_EQ(checkAndWait(*p)["update_ready"], true);
    auto res = p->post("/update/apply", "");
    ASSERT_TRUE(res);
    // Apply answers before the process exits; the exit status is then 0.
    EXPECT_EQ(res->body, "{\"applied\":true,\"exiting\":true}\n");
    EXPECT_EQ(p->waitExit(), 0);
    EXPECT_TRUE(p->out().find("[update] marker written \xE2\x80\x94 exiting for swap\n") != std::string::npos);
  }
  ASSERT_TRUE(fs::exists(copy.marker()));
  core::ParsedTime t;
  std::string perr;
  // The marker holds an RFC 3339 timestamp.
  EXPECT_TRUE(core::parseRFC3339(readFile(copy.marker()), t, perr)) << readFile(copy.marker());

  // The second start runs in desktop mode. It finds the marker and the .new file, swaps them in,
  // and starts the probe with the same arguments; the probe prints them and ends.
  int port = freePort();
  std::string portArg = "-port=" + std::to_string(port);
  auto next = start({portArg, "-no-save-audio"}, false);
  EXPECT_EQ(next->waitExit(), 0);
  EXPECT_TRUE(next->out().find("[update] applied \xE2\x80\x94 launching new version\n") != std::string::npos)
      << next->out() << next->err();
  EXPECT_TRUE(next->out().find("probe v9.9.9 started with: " + portArg + " -no-save-audio\n") != std::string::npos)
      << next->out();
  EXPECT_TRUE(readFile(copy.exe) == body);
  // The replaced build is kept as .old, byte for byte.
  EXPECT_TRUE(readFile(copy.exe + ".old") == original);
  EXPECT_EQ(fs::status(copy.exe).permissions(), fs::perms(0755));
  // A finished swap leaves neither the marker nor the .new file behind.
  EXPECT_FALSE(fs::exists(copy.marker()));
  EXPECT_FALSE(copy.has(".new"));
}

// A recording that runs when the update ends the process is stopped first,
// so its session record is written.
TEST_F(UpdateTest, ApplyStopsRunningRecordingBeforeExit) {
  hub.reply("/VERSION", 200, "4.28.0", "text/plain");
  std::string body = probeBytes();
  release(body, platform::sha256Hex(body));
  ProgramOptions o;
  o.executable = copy.exe;
  // Set for the fake recorder used in these tests, so that a recording is running when apply is
  // called.
  o.env["FAKE_FFMPEG_HOLD"] = "1";
  Program p(hub.url(), trusting(o));
  auto started = p.post("/sessions/start", R"({"category":"meeting"})");
  ASSERT_TRUE(started);
  std::string id = core::jsonString(json(started->body), "session_id");
  ASSERT_FALSE(id.empty()) << started->body;
  ASSERT_EQ(checkAndWait(p)["update_ready"], true);
  auto res = p.post("/update/apply", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"applied\":true,\"exiting\":true}\n");
  EXPECT_EQ(p.waitExit(), 0);
  std::string records = readFile(p.store() + "/sessions.jsonl");
  // The session's id in sessions.jsonl shows that its record was written before the apply exit.
  EXPECT_NE(records.find("\"" + id + "\""), std::string::npos) << records;
}

// Desktop start: the start-up check downloads, re-runs the program, and that
// run performs the swap and starts the release.
TEST_F(UpdateTest, StartupCheckDownloadsAndRestartsIntoNewVersion) {
  hub.reply("/VERSION", 200, "4.28.0", "text/plain");
  std::string body = probeBytes();
  release(body, platform::sha256Hex(body));
  // Desktop mode with no arguments: the start-up check downloads the release, applies it on its
  // own, and the restarted run launches the probe, which ends. That is why waitExit returns.
  auto p = start({}, false);
  EXPECT_EQ(p->waitExit(), 0);
  std::string out = p->out();
  const char* lines[] = {
      "Checking for updates...\n",
      "[update] downloaded v4.28.0 \xE2\x80\x94 ready to apply\n",
      "[update] new version downloaded on startup \xE2\x80\x94 applying now\n",
      "[update] applied \xE2\x80\x94 launching new version\n",
      "probe v9.9.9 started with: -port=",
  };
  size_t at = 0;
  for (const char* line : lines) {
    size_t pos = out.find(line, at);
    EXPECT_NE(pos, std::string::npos) << line << "\n--- out:\n" << out << "--- err:\n" << p->err();
    // at moves to the match's start, so the lines must appear in this order. One missing line does
    // not stop the search for the lines after it.
    if (pos != std::string::npos) at = pos;
  }
  EXPECT_TRUE(readFile(copy.exe) == body);
  EXPECT_FALSE(fs::exists(copy.marker()));
}

TEST_F(UpdateTest, MarkerWithoutNewFileIsRemovedAndStartGoesOn) {
  // Same version, and the release answers 404, so this start can find nothing new to download;
  // only the stale marker is in play.
  hub.reply("/VERSION", 200, "4.27.21", "text/plain");
  hub.reply(kReleasePath, 404, "", "text/plain");
  writeFile(copy.marker(), "2026-01-01T00:00:00Z");
  std::string original = readFile(copy.exe);
  auto p = start({}, false);
  EXPECT_TRUE(p->waitOut("Checking for updates...\n"));
  EXPECT_TRUE(p->waitOut("Server:"));
  // A marker with no .new beside it is deleted, and the executable stays untouched.
  EXPECT_FALSE(fs::exists(copy.marker()));
  EXPECT_TRUE(readFile(copy.exe) == original);
  EXPECT_EQ(p->out().find("[update] applied"), std::string::npos);
}

// A swap that cannot be done restores the running executable, removes the
// marker and lets the start go on.
TEST_F(UpdateTest, SwapFailuresRollBack) {
  // Each case sets up a swap that is bound to fail: arrange places a .new file (and for one case a
  // blocking .old), a marker is written, and the start must roll back.
  struct Case {
    const char* name;
    std::function<void(const ProgramCopy&)> arrange;
    std::map<std::string, std::string> env;
    std::string errLine;
  } cases[] = {
      {"new file cannot be promoted",
       [](const ProgramCopy& c) { writeFile(c.exe + ".new", probeBytes()); },
       {{"LD_PRELOAD", MORVA_RENAME_FAULT}, {"MORVA_FAIL_RENAME_SUFFIX", ".new"}},
       "[update] cannot promote .new exe: rename {exe}.new {exe}: permission denied \xE2\x80\x94 rolling back\n"},
      {"current file cannot be archived",
       [](const ProgramCopy& c) {
         writeFile(c.exe + ".new", probeBytes());
         // A non-empty directory at exe.old makes renaming the executable onto that name fail.
         fs::create_directory(c.exe + ".old");
         writeFile(c.exe + ".old/inside", "x");
       },
       {},
       "[update] cannot archive current exe: rename {exe} {exe}.old: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramCopy pc;
    FakeHub h;
    h.reply("/VERSION", 200, "4.27.21", "text/plain");
    h.reply(kReleasePath, 404, "", "text/plain");
    c.arrange(pc);
    writeFile(pc.marker(), "2026-01-01T00:00:00Z");
    std::string original = readFile(pc.exe);
    ProgramOptions o;
    o.args = {};
    o.executable = pc.exe;
    o.waitReady = false;
    o.env = c.env;
    Program p(h.url(), o);
    std::string line = c.errLine;
    // Fills in every "{exe}" (5 characters) with this copy's path.
    for (size_t at; (at = line.find("{exe}")) != std::string::npos;) line.replace(at, 5, pc.exe);
    EXPECT_TRUE(p.waitOut("Checking for updates...\n")) << p.err();
    EXPECT_TRUE(p.waitErr(line)) << p.err();
    EXPECT_TRUE(readFile(pc.exe) == original);
    // After rollback the .new file is still there, the marker is gone, and the original bytes stay
    // in place.
    EXPECT_TRUE(fs::exists(pc.exe + ".new"));
    EXPECT_FALSE(fs::exists(pc.marker()));
    EXPECT_EQ(p.out().find("[update] applied"), std::string::npos);
  }
}

}  // namespace
