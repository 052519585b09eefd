/*
 * Tests how identity is found: the store folder, the user name, the API token from the environment
 * and then from config files, the token format rules, the cached token search with its log lines,
 * and writing single config keys. IdentityTest saves and clears every variable these lookups read
 * and points HOME and USERPROFILE at a fresh temp folder. It also gives git an empty global config
 * and no system config, so only what a test writes is found. TearDown restores the saved values,
 * and the token cache is reset on both sides so no result carries over.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "core/identity.h"
#include "tests/support/temp_dir.h"
#include "platform/system.h"

using testsupport::TempDir;
using testsupport::native;
using testsupport::writeFile;

namespace {

// Runs each test with a clean identity environment and a fresh home folder.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both a value and its absence are recorded, so TearDown can restore an unset variable as
    // unset.
    for (const char* v : {"HOME", "USERPROFILE", "APPDATA", "XDG_CONFIG_HOME", "LOCALAPPDATA", "MORVA_USER", "MORVA_TOKEN",
                          "GITEA_TOKEN", "USER", "USERNAME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM"}) {
      const char* old = std::getenv(v);
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
      platform::unsetEnv(v);
    }
    platform::setEnv("HOME", home.path.c_str());
    platform::setEnv("USERPROFILE", home.path.c_str());
    // git must not find a user name anywhere unless a test gives one.
    platform::setEnv("GIT_CONFIG_GLOBAL", (home / "gitconfig").c_str());
    platform::setEnv("GIT_CONFIG_NOSYSTEM", "1");
    core::resetGiteaTokenCache();
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) platform::setEnv(k.c_str(), v->c_str());
      else platform::unsetEnv(k.c_str());
    }
    core::resetGiteaTokenCache();
  }
  // stdout and stderr are captured so the search's log lines land in log for checks instead of in
  // the test output.
  std::string quietGiteaToken() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::string t = core::giteaToken();
    log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    return t;
  }

  TempDir home;
  std::string log;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Forty lowercase hex characters: long enough for the 20-character minimum and free of placeholder
// words.
const std::string kGood = "0123456789abcdef0123456789abcdef01234567";

}  // namespace

// The default is <home>/.config/morva-transcribe. XDG_CONFIG_HOME replaces the base, and APPDATA,
// when also set, wins over it.
TEST_F(IdentityTest, StoreDirFollowsTheEnvironment) {
  EXPECT_EQ(core::storeDir(), native(home.path + "/.config/morva-transcribe"));
  platform::setEnv("XDG_CONFIG_HOME", "/x/cfg");
  EXPECT_EQ(core::storeDir(), (std::filesystem::path("/x/cfg") / "morva-transcribe").string());
  platform::setEnv("APPDATA", "/x/appdata");
  EXPECT_EQ(core::storeDir(), (std::filesystem::path("/x/appdata") / "morva-transcribe").string());
}

TEST_F(IdentityTest, DetectUserTriesEachSourceInTurn) {
  if (platform::osName() == "windows") GTEST_SKIP() << "the configuration folder here is ~/.config";
  // MORVA_USER is trimmed, lowercased and cut to its first word, so "  Sam Lee " becomes "sam".
  platform::setEnv("MORVA_USER", "  Sam Lee ");
  EXPECT_EQ(core::detectUser(), "sam");
  platform::unsetEnv("MORVA_USER");

  // The empty user_name is skipped and user is taken; the numeric "n" does not stop this file from
  // being read.
  writeFile(home / ".config/morva-team-tool/config.json", R"({"user_name": "", "user": "Sam", "n": 1})");
  EXPECT_EQ(core::detectUser(), "sam");

  // A byte-order mark makes the file unreadable for the user name.
  writeFile(home / ".config/morva-team-tool/config.json", "\xEF\xBB\xBF{\"user\": \"Bom\"}");
  // With the byte-order mark, the config no longer gives a name, so git's "Ilka Varga" gives
  // "ilka".
  writeFile(home / "gitconfig", "[user]\n\tname = Ilka Varga\n");
  EXPECT_EQ(core::detectUser(), "ilka");

  std::filesystem::remove(home / "gitconfig");
  platform::setEnv("USERNAME", "Jonah");
  EXPECT_EQ(core::detectUser(), "jonah");
  platform::unsetEnv("USERNAME");
  // With no other source left, the host name is used.
  EXPECT_EQ(core::detectUser(), core::hostname());
}

TEST_F(IdentityTest, ReadTokenTakesEnvironmentThenFiles) {
  if (platform::osName() == "windows") GTEST_SKIP() << "the configuration folder here is ~/.config";
  platform::setEnv("GITEA_TOKEN", "short-token-19chars");
  // The environment token is returned although 19 characters fail the format rules.
  EXPECT_EQ(core::readToken(), "short-token-19chars");  // unchecked
  platform::unsetEnv("GITEA_TOKEN");

  EXPECT_EQ(core::readToken(), "");
  // Token files accept a byte-order mark, unlike the file read for the user name.
  writeFile(home / ".config/morva-team-tool/config.json", "\xEF\xBB\xBF{\"token\": \"from-config\"}");
  EXPECT_EQ(core::readToken(), "from-config");
  writeFile(home / "AppData/Local/morva-team-tool/config.json", R"({"api_token": "from-appdata"})");
  // The AppData/Local file is searched before the .config one.
  EXPECT_EQ(core::readToken(), "from-appdata");
  // A file holding a non-string value yields nothing; the next place is tried.
  writeFile(home / "Library/Application Support/morva-team-tool/config.json",
            R"({"gitea_token": "mac", "count": 3})");
  EXPECT_EQ(core::readToken(), "from-appdata");
  writeFile(home / "Library/Application Support/morva-team-tool/config.json",
            R"({"gitea_token": "", "token": "mac"})");
  // An empty gitea_token is skipped and token is used, and the Library folder is searched before
  // AppData/Local.
  EXPECT_EQ(core::readToken(), "mac");
}

TEST_F(IdentityTest, TokenFormatRules) {
  // 19 characters fail and 20 pass.
  EXPECT_FALSE(core::isValidTokenFormat("1234567890123456789"));
  EXPECT_TRUE(core::isValidTokenFormat("12345678901234567890"));
  // Placeholder words are found in any letter case inside an otherwise long token.
  for (const char* bad : {"env_set", "YOUR_TOKEN", "PlaceHolder", "cHaNgEmE", "test_token"})
    EXPECT_FALSE(core::isValidTokenFormat(std::string("abcdefghijklmnopqrstuvwxyz0123") + bad)) << bad;
}

// The 19-character environment token fails validation, so the files are searched. One file's
// failure is logged as an unmarshal error before the morva-cli file gives the token. The log names
// the file and key but never the token.
TEST_F(IdentityTest, GiteaTokenValidatesSearchesFilesAndKeepsTheResult) {
  platform::setEnv("GITEA_TOKEN", "short-token-19chars");
  platform::setEnv("LOCALAPPDATA", native(home / "lad"));
  writeFile(home / "lad/morva-team-tool/config.json", R"({"gitea_token": "changeme-changeme-changeme", "n": 1})");
  writeFile(home / "lad/morva-cli/config.json", "\xEF\xBB\xBF{\"token\": \"" + kGood + "\"}");
  EXPECT_EQ(quietGiteaToken(), kGood);
  EXPECT_NE(log.find("[giteaToken] unmarshal error: "), std::string::npos);
  EXPECT_NE(log.find("[giteaToken] found in " + native(home / "lad/morva-cli/config.json") + " key token"),
            std::string::npos);
  EXPECT_EQ(log.find(kGood), std::string::npos) << "the token is never printed";

  // Kept for the run, until the cache is reset.
  std::filesystem::remove(home / "lad/morva-cli/config.json");
  // The token comes from the cache after its file is gone, and nothing is logged.
  EXPECT_EQ(quietGiteaToken(), kGood);
  EXPECT_EQ(log, "");
  core::resetGiteaTokenCache();
  // After a reset the search runs again, finds nothing and logs that.
  EXPECT_EQ(quietGiteaToken(), "");
  EXPECT_NE(log.find("[giteaToken] no token found"), std::string::npos);
}

// Eight threads ask at once. All get the same token, and only one "trying" line appears, so the
// search ran a single time.
TEST_F(IdentityTest, ConcurrentFirstCallsSearchOnce) {
  platform::setEnv("LOCALAPPDATA", native(home / "lad"));
  writeFile(home / "lad/morva-team-tool/config.json", R"({"gitea_token": ")" + kGood + R"("})");
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = core::giteaToken(); });
  for (auto& t : threads) t.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  for (const auto& g : got) EXPECT_EQ(g, kGood);
  size_t searches = 0;
  for (size_t p = out.find("[giteaToken] trying"); p != std::string::npos; p = out.find("[giteaToken] trying", p + 1))
    ++searches;
  EXPECT_EQ(searches, 1u);
}

TEST_F(IdentityTest, SetConfigKeyKeepsOtherKeysAndNeverLosesABrokenFile) {
  std::string path = home / "store/config.json";
  // The missing store folder is created. The keys are written sorted with two-space indents,
  // earlier keys are kept, and the given mode is applied.
  ASSERT_TRUE(core::setConfigKey(path, "screenshotPath", "/shots", 0644));
  ASSERT_TRUE(core::setConfigKey(path, "pmRepoPath", "/pm", 0644));
  EXPECT_EQ(testsupport::readFile(path), "{\n  \"pmRepoPath\": \"/pm\",\n  \"screenshotPath\": \"/shots\"\n}");
  EXPECT_EQ(core::readConfigKey(path, "pmRepoPath"), "/pm");
  if (platform::osName() != "windows") {  // POSIX permission bits
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
  }

  writeFile(path, "{not json");
  // A file that does not parse makes the call fail with an error naming the path, and the file is
  // left as it was.
  auto r = core::setConfigKey(path, "pmRepoPath", "/pm2", 0644);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(path), std::string::npos);
  EXPECT_EQ(testsupport::readFile(path), "{not json");

  std::string user = home / "lad/morva-team-tool/config.json";
  // The token file is written with mode 0600, and its parent folders are created.
  ASSERT_TRUE(core::setConfigKey(user, "gitea_token", kGood, 0600));
  if (platform::osName() != "windows") {
    EXPECT_EQ(std::filesystem::status(user).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));
  }
}
