// A real update between two builds of this program. The program of this build
// (version A) runs in desktop mode against a fake hub whose VERSION file names
// the release that scripts/release.sh made (version B), and a fake bucket that
// serves the release's folder. scripts/test.sh makes that release and names
// its folder in MORVA_RELEASE_OUT.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/settings.h"
#include "core/text.h"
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

const std::string kRelease = update::releasePath(platform::osName(), platform::archName());

// The release folder that scripts/release.sh wrote.
struct Release {
  std::string version;  // hub/VERSION, trimmed
  std::string versionFile;
  std::string program, digestFile, signature;
  std::string publicKey;  // the key the release was signed with
};

class ReleaseUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string out = platform::getEnv("MORVA_RELEASE_OUT");
    if (out.empty())
      GTEST_SKIP() << "no release to install: scripts/test.sh makes one with scripts/release.sh and names it in "
                      "MORVA_RELEASE_OUT";
    const std::string bucket = out + "/bucket" + kRelease;
    ASSERT_TRUE(fs::exists(bucket)) << bucket;
    rel.versionFile = readFile(out + "/hub/VERSION");
    rel.version = core::trim(rel.versionFile);
    rel.program = readFile(bucket);
    rel.digestFile = readFile(bucket + ".sha256");
    rel.signature = readFile(bucket + ".sha256.sig");
    auto manifest = json(readFile(out + "/manifest.json"));
    ASSERT_TRUE(manifest.is_object()) << out << "/manifest.json";
    rel.publicKey = manifest["public_key"].get<std::string>();
    ASSERT_TRUE(update::semverNewer(rel.version, core::kVersion))
        << "the release (" << rel.version << ") must be newer than this build (" << core::kVersion << ")";
    fs::copy_file(MORVA_PROGRAM, exe);
    fs::permissions(exe, fs::perms(0755));
    original = readFile(exe);
  }

  // The hub announces the release; the bucket serves the given files (an
  // empty one is missing).
  void serve(const std::string& program, const std::string& digestFile, const std::string& signature) {
    hub.reply("/VERSION", 200, rel.versionFile, "text/plain");
    auto file = [&](const std::string& path, const std::string& body) {
      if (body.empty()) hub.reply(path, 404, "<Error><Code>NoSuchKey</Code></Error>", "application/xml");
      else hub.reply(path, 200, body, "application/octet-stream");
    };
    file("/releases" + kRelease, program);
    file("/releases" + kRelease + ".sha256", digestFile);
    file("/releases" + kRelease + ".sha256.sig", signature);
  }

  // This build, started as a user starts it (desktop mode), trusting the key
  // the release was signed with.
  std::unique_ptr<Program> start() {
    ProgramOptions o;
    o.args = {};
    o.executable = exe;
    o.waitReady = false;
    o.env["MORVA_RELEASE_PUBKEY"] = rel.publicKey;
    return std::make_unique<Program>(hub.url(), o);
  }

  // The "/health" reply once `done` holds for it (or the last one seen).
  core::Json waitHealth(Program& p, const std::function<bool(const core::Json&)>& done) {
    core::Json h;
    for (int i = 0; i < 600; ++i) {
      auto res = p.get("/health", false);
      if (res && res->status == 200) {
        h = json(res->body);
        if (done(h)) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return h;
  }

  std::string url() const { return hub.url() + "/releases" + kRelease; }

  Release rel;
  FakeHub hub;
  TempDir dir;
  std::string exe = dir / "morva-team-tool";
  std::string original;  // the bytes of this build
};

TEST_F(ReleaseUpdateTest, DownloadsVerifiesSwapsAndRestartsAsTheRelease) {
  serve(rel.program, rel.digestFile, rel.signature);
  auto p = start();
  auto health = waitHealth(*p, [&](const core::Json& h) { return h["version"] == rel.version; });
  ASSERT_EQ(health["version"], rel.version) << p->out() << p->err();
  EXPECT_EQ(health["updater"]["current_version"], rel.version);
  EXPECT_EQ(health["updater"]["last_error"], "");

  // One run of this build, then the release's own start, with the same arguments.
  const std::string a = core::kVersion, b = rel.version;
  const std::string lines[] = {
      "Morva Team Tool v" + a + "\n",
      "Checking for updates...\n",
      "[update] downloaded v" + b + " \xE2\x80\x94 ready to apply\n",
      "[update] new version downloaded on startup \xE2\x80\x94 applying now\n",
      "[update] applied \xE2\x80\x94 launching new version\n",
      "Morva Team Tool v" + b + "\n",
      "Checking for updates...\n",
      "Server:   http://localhost:" + std::to_string(p->port()) + "/ui\n",
  };
  const std::string out = p->out();
  size_t at = 0;
  for (const auto& line : lines) {
    size_t pos = out.find(line, at);
    ASSERT_NE(pos, std::string::npos) << line << "\n--- out:\n" << out << "--- err:\n" << p->err();
    at = pos + line.size();
  }
  EXPECT_TRUE(readFile(exe) == rel.program);
  EXPECT_TRUE(readFile(exe + ".old") == original);
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_FALSE(fs::exists(dir / ".update-ready"));
  // The release found itself current: the program was fetched once, by A.
  size_t gets = 0;
  for (const auto& r : hub.requests("/releases" + kRelease)) gets += r.method == "GET";
  EXPECT_EQ(gets, 1u);

  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
}

// A release that is not what its digest and signature vouch for is refused;
// this build keeps running, as it was, and says why.
TEST_F(ReleaseUpdateTest, RefusedReleasesLeaveTheProgramRunning) {
  std::string tampered = rel.program;
  tampered[tampered.size() / 2] ^= 0x01;
  const ReleaseKey otherKey;
  const std::string digest = platform::sha256Hex(rel.program);
  const struct {
    const char* name;
    std::string program, digestFile, signature;
    std::string error;  // "{url}" is the release location
  } cases[] = {
      {"one byte changed", tampered, rel.digestFile, rel.signature,
       "download: digest mismatch: the release file's SHA-256 is " + platform::sha256Hex(tampered) +
           ", {url}.sha256 says " + digest},
      {"digest file missing", rel.program, "", rel.signature, "download: no digest: HTTP 404 from {url}.sha256"},
      {"signed by another key", rel.program, rel.digestFile, otherKey.sign(rel.program),
       "update: release v" + rel.version + " refused: the signature does not verify ({url}.sha256.sig)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.program, c.digestFile, c.signature);
    std::string want = c.error;
    for (size_t at; (at = want.find("{url}")) != std::string::npos;) want.replace(at, 5, url());
    auto p = start();
    auto health = waitHealth(*p, [](const core::Json& h) {
      return h.is_object() && !h["updater"]["last_error"].get<std::string>().empty();
    });
    EXPECT_EQ(health["updater"]["last_error"], want) << p->out() << p->err();
    EXPECT_EQ(health["updater"]["update_ready"], false);
    EXPECT_EQ(health["updater"]["latest_version"], rel.version);
    EXPECT_EQ(health["version"], core::kVersion);
    if (core::startsWith(want, "update: ")) {
      EXPECT_TRUE(p->waitErr(want + "\n")) << p->err();
    }
    EXPECT_TRUE(p->waitOut("Server:   http://localhost:")) << p->out();
    EXPECT_EQ(p->out().find("[update] applied"), std::string::npos);
    EXPECT_TRUE(readFile(exe) == original);
    EXPECT_FALSE(fs::exists(exe + ".new"));
    EXPECT_FALSE(fs::exists(exe + ".new.download"));
    EXPECT_FALSE(fs::exists(dir / ".update-ready"));
    EXPECT_TRUE(p->get("/health", false));  // still serving
    p->signal(SIGTERM);
    EXPECT_EQ(p->waitExit(), 0);
  }
}

}  // namespace
