// The workstation bootstrap at start-up of the built program, in a temporary
// home: the bot repository cloned from a local bare repository (the git
// server), stand-in npm, browser opener and assistant on the PATH, and the
// IDE from a fake release bucket.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "core/text.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"

namespace fs = std::filesystem;
using testsupport::FakeHub;
using testsupport::Program;
using testsupport::ProgramOptions;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kIdePath = "/releases/morva-ide/latest/morva-ide-linux-amd64-latest.tar.gz";
const std::string kCloning = "[vantorell] Bot repo not found \xE2\x80\x94 cloning...";
const std::string kReady = "[vantorell] CLI ready. Run 'vantorell' in any terminal.";

void run(const std::vector<std::string>& args, const std::string& dir = {}) {
  platform::CommandOptions opts;
  opts.workDir = dir;
  opts.ownGroup = true;
  auto r = platform::runCommand(args, opts);
  ASSERT_TRUE(r && r->exitCode == 0) << args[0] << " " << args[1] << ": " << (r ? r->output : r.error());
}

void commit(const std::string& work, const std::string& file, const std::string& text) {
  fs::create_directories(fs::path(work + "/" + file).parent_path());
  writeFile(work + "/" + file, text);
  run({"git", "add", "-A"}, work);
  run({"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "change"}, work);
  run({"git", "push", "-q", "origin", "main"}, work);
}

// Every file under `root` with its content (folders as "/").
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (rel == "morva-ltd/bot" || core::startsWith(rel, "morva-ltd/bot/")) continue;  // the pull's to change
    out[rel] = it->is_directory() ? "/" : readFile(it->path().string());
  }
  return out;
}

struct BootstrapTest : ::testing::Test {
  FakeHub hub;
  TempDir home, git, bin, files;
  std::string bare = git / "morva-ltd/bot.git";
  std::string work = files / "bot-work";
  std::string openLog = files / "open.log";
  std::string npmLog = files / "npm.log";

  void tool(const std::string& name, const std::string& body) {
    writeFile(bin / name, "#!/bin/sh\n" + body);
    fs::permissions(bin / name, fs::perms(0755));
  }

  void SetUp() override {
    fs::create_directories(bare);
    run({"git", "init", "-q", "--bare", "-b", "main", bare});
    run({"git", "init", "-q", "-b", "main", work});
    run({"git", "remote", "add", "origin", bare}, work);
    commit(work, "cli/vantorell/vantorell", "#!/bin/sh\necho vantorell\n");
    tool("npm", "printf '%s\\n' \"$*\" >> " + npmLog + "\n");
  }

  std::unique_ptr<Program> start(std::map<std::string, std::string> extra = {}) {
    const char* path = ::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"HOME", home.path},
        {"MORVA_GIT_URL", "file://" + git.path},
        {"MORVA_OPENCLAUDE_PACKAGE", "@morva/openclaude-test"},
        {"FAKE_OPEN_LOG", openLog},
        {"PATH", bin.path + ":" + MORVA_STANDIN_BIN + ":" + (path ? path : "/usr/bin:/bin")},
    };
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Program>(hub.url(), ProgramOptions{.env = env, .standinsFirstOnPath = false});
  }
};

}  // namespace

// A bare home: the clone, the key notice, ".bashrc" appended once, the
// assistant installed, the welcome page opened once.
TEST_F(BootstrapTest, BareHome) {
  hub.reply(kIdePath, 403, "");
  const std::string bashrc = "alias ll='ls -l'\n";
  writeFile(home / ".bashrc", bashrc);
  const std::string page = hub.url() + "/gateway/vantorell-getting-started";
  {
    auto p = start();
    ASSERT_FALSE(p->token().empty()) << p->err();
    const std::string want = kCloning + "\n";
    const std::string out = p->out();
    std::vector<std::string> lines = {kCloning,
                                      "[vantorell] Bot repo cloned.",
                                      "[vantorell] API key not found. Run: bash ~/morva-ltd/bot/cli/vantorell/setup.sh",
                                      "[vantorell] Added to ~/.bashrc \xE2\x80\x94 'vantorell' available in bash.",
                                      "[vantorell] Installing OpenClaude...",
                                      "[vantorell] Getting started: " + page,
                                      kReady};
    size_t at = 0;
    for (const auto& l : lines) {
      size_t found = out.find(l + "\n", at);
      ASSERT_NE(found, std::string::npos) << l << "\n" << out << p->err();
      at = found;
    }
    EXPECT_EQ(out.find("[morva-ide]"), std::string::npos);
    EXPECT_EQ(readFile(home / "morva-ltd/bot/cli/vantorell/vantorell"), "#!/bin/sh\necho vantorell\n");
    EXPECT_EQ(fs::status(home / "morva-ltd").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(readFile(home / ".vantorell/.welcomed"), "1");
    EXPECT_FALSE(fs::exists(home / ".vantorell/api-key"));
    EXPECT_EQ(readFile(npmLog), "install -g @morva/openclaude-test\n");
    EXPECT_EQ(hub.requests("/api/v1/cli/version").size(), 1u);
    EXPECT_EQ(hub.requests("/api/v1/cli/version")[0].header("Authorization"), "");
    EXPECT_FALSE(fs::exists(home / "Documents"));
  }
  // A second start appends nothing and opens nothing again.
  auto p = start();
  ASSERT_TRUE(p->waitOut(kReady));
  EXPECT_EQ(p->out().find(kCloning), std::string::npos);
  EXPECT_EQ(readFile(home / ".bashrc"),
            bashrc + "\n# === Morva Tools (auto-installed by Team Tool) ===\n"
                     "export PATH=\"$HOME/morva-ltd/bot/cli/vantorell:$PATH\"\n");
  EXPECT_EQ(readFile(openLog), page + "\n");
}

// Everything in place: only the pull runs, and nothing is written.
TEST_F(BootstrapTest, FullySetUpHomeOnlyPulls) {
  run({"git", "clone", "-q", bare, home / "morva-ltd/bot"});
  commit(work, "cli/vantorell/NEWS", "pulled\n");
  fs::create_directories(home / ".vantorell");
  writeFile(home / ".vantorell/api-key", "k");
  writeFile(home / ".vantorell/.welcomed", "1");
  writeFile(home / ".bashrc", "export PATH=\"$HOME/morva-ltd/bot/cli/vantorell:$PATH\"\n");
  fs::create_directories(home / ".local/share/morva-ide");
  writeFile(home / ".local/share/morva-ide/morva-ide", "ide");
  tool("openclaude", "exit 0\n");
  const auto before = snapshot(home.path);

  auto p = start();
  ASSERT_FALSE(p->token().empty()) << p->err();
  EXPECT_EQ(readFile(home / "morva-ltd/bot/cli/vantorell/NEWS"), "pulled\n");
  EXPECT_EQ(snapshot(home.path), before);
  std::string out = p->out();
  EXPECT_NE(out.find(kReady + "\n"), std::string::npos);
  EXPECT_EQ(out.find("[vantorell]"), out.find(kReady)) << out;  // the only line of the set-up
  EXPECT_EQ(out.find("[morva-ide]"), std::string::npos);
  EXPECT_FALSE(fs::exists(npmLog));
  EXPECT_FALSE(fs::exists(openLog));
  for (const auto& r : hub.requests())
    EXPECT_TRUE(r.path == "/api/v1/tool-heartbeat") << r.method << " " << r.path;
}

// A clone that fails, or that brings no tool (an empty repository), is
// reported, leaves nothing in the way of the next start's clone, and the
// rest of the set-up waits for that start.
TEST_F(BootstrapTest, CloneFailureEndsTheSetUp) {
  hub.reply(kIdePath, 403, "");
  run({"git", "init", "-q", "--bare", "-b", "main", files / "empty/morva-ltd/bot.git"});
  struct Case {
    std::string gitURL, errLine;
  } cases[] = {
      {"file://" + files.path + "/missing", "[vantorell] Clone failed: exit status 128 (will retry next startup)\n"},
      {"file://" + files.path + "/empty",
       "[vantorell] Clone failed: the repository has no cli/vantorell (will retry next startup)\n"},
  };
  for (const auto& c : cases) {
    auto p = start({{"MORVA_GIT_URL", c.gitURL}});
    ASSERT_FALSE(p->token().empty()) << p->err();
    EXPECT_TRUE(p->waitErr(c.errLine)) << p->err();
    EXPECT_EQ(p->out().find(kReady), std::string::npos);
    EXPECT_FALSE(fs::exists(home / "morva-ltd"));
  }
  // A team folder that was there before stays.
  fs::create_directories(home / "morva-ltd");
  {
    auto p = start({{"MORVA_GIT_URL", cases[0].gitURL}});
    EXPECT_TRUE(p->waitErr(cases[0].errLine)) << p->err();
    EXPECT_TRUE(fs::is_directory(home / "morva-ltd"));
  }
  EXPECT_FALSE(fs::exists(npmLog));
  EXPECT_TRUE(hub.requests("/api/v1/cli/version").empty());
  // The next start with the server back clones.
  auto p = start();
  EXPECT_TRUE(p->waitOut("[vantorell] Bot repo cloned.\n"));
}

struct IdeTest : BootstrapTest {
  std::string ideDir = home / ".local/share/morva-ide";
  void SetUp() override {
    BootstrapTest::SetUp();
    // The assistant tool is in place so that only the IDE step has work.
    run({"git", "clone", "-q", bare, home / "morva-ltd/bot"});
    fs::create_directories(home / ".vantorell");
    writeFile(home / ".vantorell/api-key", "k");
    writeFile(home / ".vantorell/.welcomed", "1");
    tool("openclaude", "exit 0\n");
  }
  // A gzip'd tar of one top folder holding the program.
  std::string archive() {
    fs::create_directories(files / "pkg/morva-ide-9.1");
    writeFile(files / "pkg/morva-ide-9.1/morva-ide", "#!/bin/sh\n");
    writeFile(files / "pkg/morva-ide-9.1/resources.txt", "res\n");
    run({"tar", "czf", files / "ide.tar.gz", "-C", files / "pkg", "morva-ide-9.1"});
    return readFile(files / "ide.tar.gz");
  }
  // An archive cut short: the program comes first and unpacks, a large file
  // after it breaks off, and tar fails.
  std::string brokenArchive() {
    fs::create_directories(files / "cut/morva-ide-9.1");
    writeFile(files / "cut/morva-ide-9.1/morva-ide", "#!/bin/sh\n");
    std::mt19937 random(7);
    std::string noise(256 * 1024, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    writeFile(files / "cut/morva-ide-9.1/zz-resources.bin", noise);
    run({"tar", "czf", files / "cut.tar.gz", "-C", files / "cut", "morva-ide-9.1/morva-ide",
         "morva-ide-9.1/zz-resources.bin"});
    std::string whole = readFile(files / "cut.tar.gz");
    return whole.substr(0, whole.size() / 2);
  }
  // Publishes `bytes` as the archive, with its SHA-256 digest beside it.
  void publish(const std::string& bytes) {
    hub.reply(kIdePath, 200, bytes, "application/gzip");
    hub.reply(kIdePath + ".sha256", 200, platform::sha256Hex(bytes) + "  morva-ide.tar.gz\n", "text/plain");
  }
};

TEST_F(IdeTest, ForbiddenHeadIsSilent) {
  hub.reply(kIdePath, 403, "<Error>AccessDenied</Error>", "application/xml");
  auto p = start();
  ASSERT_FALSE(p->token().empty()) << p->err();
  EXPECT_EQ(p->out().find("[morva-ide]"), std::string::npos);
  EXPECT_EQ(p->err().find("[morva-ide]"), std::string::npos);
  EXPECT_FALSE(fs::exists(ideDir));
  auto asked = hub.requests(kIdePath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "HEAD");
}

TEST_F(IdeTest, InstallsFromTheReleaseBucket) {
  publish(archive());
  auto p = start();
  ASSERT_FALSE(p->token().empty()) << p->err();
  EXPECT_NE(p->out().find("[morva-ide] Not installed \xE2\x80\x94 downloading from S3...\n[morva-ide] Installed at " +
                          ideDir + "\n[morva-ide] Desktop shortcut created.\n"),
            std::string::npos)
      << p->out() << p->err();
  EXPECT_EQ(readFile(ideDir + "/morva-ide"), "#!/bin/sh\n");
  EXPECT_EQ(readFile(ideDir + "/resources.txt"), "res\n");
  EXPECT_FALSE(fs::exists(ideDir + "/morva-ide.tar.gz"));
  EXPECT_EQ(readFile(home / "Desktop/Morva IDE.desktop"),
            "[Desktop Entry]\nType=Application\nName=Morva IDE\nComment=Morva IDE\nExec=\"" + ideDir +
                "/morva-ide\"\nPath=" + home.path + "/morva-ltd\nTerminal=false\n");
  auto asked = hub.requests(kIdePath);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "HEAD");
  EXPECT_EQ(asked[1].method, "GET");
}

// A broken archive or a failed download leaves no archive behind, and the
// next start tries again.
TEST_F(IdeTest, FailuresLeaveNoArchive) {
  struct Case {
    int getStatus;
    std::string body, errLine;
  } cases[] = {
      {200, "this is not a tarball", "[morva-ide] Extract failed: exit status 2\n"},
      {500, "backend down", "[morva-ide] Download failed: <nil>\n"},
  };
  for (const auto& c : cases) {
    publish(c.body);
    hub.on(kIdePath, [&](const httplib::Request& req, httplib::Response& res) {
      res.status = req.method == "HEAD" ? 200 : c.getStatus;
      res.set_content(c.body, "application/gzip");
    });
    auto p = start();
    ASSERT_FALSE(p->token().empty()) << p->err();
    EXPECT_TRUE(p->waitErr(c.errLine)) << p->err();
    EXPECT_FALSE(fs::exists(ideDir + "/morva-ide.tar.gz")) << c.errLine;
    EXPECT_FALSE(fs::exists(ideDir + "/morva-ide")) << c.errLine;
    EXPECT_EQ(p->out().find("Installed at"), std::string::npos);
  }
}

// The archive comes under the updater's rules: without its digest, with one
// that does not match, or redirected to plain http elsewhere, nothing is
// installed and the IDE folder is not even made.
TEST_F(IdeTest, ArchiveWithoutAMatchingDigestOrOverPlainHttpIsRefused) {
  const std::string url = hub.url() + kIdePath;
  const std::string good = archive();
  const std::string elsewhere = "http://releases.invalid/morva-ide.tar.gz";
  const struct {
    std::string name, errLine;
    std::function<void()> serve;
  } cases[] = {
      {"no digest", "[morva-ide] Download failed: no digest: HTTP 404 from " + url + ".sha256\n",
       [&] {
         publish(good);
         hub.reply(kIdePath + ".sha256", 404, "<Error>NoSuchKey</Error>", "application/xml");
       }},
      {"digest of another file",
       "[morva-ide] Download failed: digest mismatch: the archive's SHA-256 is " + platform::sha256Hex(good) + ", " +
           url + ".sha256 says " + platform::sha256Hex("other") + "\n",
       [&] {
         publish(good);
         hub.reply(kIdePath + ".sha256", 200, platform::sha256Hex("other"), "text/plain");
       }},
      {"redirected to plain http",
       "[morva-ide] Download failed: refusing " + elsewhere + ": release files are fetched over https only\n",
       [&] {
         publish(good);
         hub.on(kIdePath, [&](const httplib::Request& req, httplib::Response& res) {
           res.status = req.method == "HEAD" ? 200 : 302;
           if (res.status == 302) res.set_header("Location", elsewhere);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    auto p = start();
    ASSERT_FALSE(p->token().empty()) << p->err();
    EXPECT_TRUE(p->waitErr(c.errLine)) << p->err();
    EXPECT_FALSE(fs::exists(ideDir));
    EXPECT_FALSE(fs::exists(ideDir + ".download"));
    EXPECT_EQ(p->out().find("Installed at"), std::string::npos);
  }
}

// An extraction that fails halfway leaves the IDE folder as it was (here the
// leftovers of an older broken install) and no half-unpacked program, so the
// next start tries again and installs the IDE whole.
TEST_F(IdeTest, FailedExtractionLeavesTheOldStateAndIsRetried) {
  fs::create_directories(ideDir);
  writeFile(ideDir + "/leftover.txt", "old\n");
  publish(brokenArchive());
  {
    auto p = start();
    ASSERT_FALSE(p->token().empty()) << p->err();
    EXPECT_TRUE(p->waitErr("[morva-ide] Extract failed: exit status 2\n")) << p->err();
  }
  EXPECT_FALSE(fs::exists(ideDir + "/morva-ide"));
  EXPECT_EQ(readFile(ideDir + "/leftover.txt"), "old\n");
  EXPECT_FALSE(fs::exists(ideDir + ".download"));

  publish(archive());
  auto p = start();
  ASSERT_FALSE(p->token().empty()) << p->err();
  EXPECT_NE(p->out().find("[morva-ide] Installed at " + ideDir + "\n"), std::string::npos) << p->out() << p->err();
  EXPECT_EQ(readFile(ideDir + "/morva-ide"), "#!/bin/sh\n");
  EXPECT_EQ(readFile(ideDir + "/resources.txt"), "res\n");
  EXPECT_FALSE(fs::exists(ideDir + "/leftover.txt"));
  EXPECT_FALSE(fs::exists(ideDir + ".download"));
}
