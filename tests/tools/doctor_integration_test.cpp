// The doctor of the built program: stand-in tools on a PATH of their own, a
// hosts file fixture, real git repositories in the temporary team folder and
// a fake hub.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "core/paths.h"
#include "core/text.h"
#include "platform/process.h"
#include "tests/support/fake_hub.h"
#include "tests/support/process_table.h"
#include "tests/support/program.h"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The tests later expect these tokens in the Authorization headers sent to the hub, and the
// account matches the one the aws script prints, so the identity row can pass.
const std::string kGiteaToken = "gitea-token-0123456789abcdef";
const std::string kHubToken = "hub-token-0123456789abcdef";
const std::string kAccount = "123456789012";

// Every caller passes at least two arguments, because the failure message prints the first two;
// the assertion failure ends only this helper, not the calling test.
void run(const std::vector<std::string>& args) {
  auto r = platform::runCommand(args);
  ASSERT_TRUE(r && r->exitCode == 0) << args[0] << " " << args[1] << ": " << (r ? r->output : r.error());
}

// A repository with one commit on `branch` and `origin` as its remote.
void makeRepo(const std::string& dir, const std::string& branch, const std::string& origin) {
  fs::create_directories(dir);
  // The branch given here is the one the doctor reports in the repository's row.
  run({"git", "-C", dir, "init", "-q", "-b", branch});
  writeFile(dir + "/README", "readme\n");
  run({"git", "-C", dir, "add", "README"});
  // The identity is set per command, so the commit works without any global git configuration.
  run({"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
  run({"git", "-C", dir, "remote", "add", "origin", origin});
}

// The time is moved back on the file's modification time, which the doctor reads as the snapshot's
// age: an age of 45s gives a file last written 45 seconds ago.
void setAge(const std::string& path, std::chrono::seconds age) {
  auto when = std::chrono::file_clock::now() - age;
  fs::last_write_time(path, when);
}

// Each test gets its own fake hub and two temporary folders; only the scripts written into bin are
// visible to the program, so any tool not written there is reported as missing.
struct DoctorTest : ::testing::Test {
  FakeHub hub;
  TempDir bin;    // the program's whole PATH
  TempDir files;  // hosts file and logs
  // This initializer reads files, so files must stay declared before hosts.
  std::string hosts = files / "hosts";

  // The body runs under /bin/sh after the shebang line, and mode 0755 makes it executable so a
  // PATH lookup can find it.
  void tool(const std::string& name, const std::string& body) {
    writeFile(bin / name, "#!/bin/sh\n" + body);
    fs::permissions(bin / name, fs::perms(0755));
  }

  void SetUp() override {
    // Git is linked in from the real PATH because the tests build real repositories and expect
    // git's own version in the git row.
    fs::create_symlink(platform::lookPath("git"), bin / "git");
    // The script appends its arguments to resolvectl.log, so a DNS fix can be checked by reading
    // that log, e.g. "flush-caches\n".
    tool("resolvectl", "printf '%s\\n' \"$*\" >> " + (files / "resolvectl.log") + "\n");
  }

  std::unique_ptr<Program> start(std::map<std::string, std::string> env = {}, const std::string& hubURL = "") {
    ProgramOptions o;
    o.standinsFirstOnPath = false;
    // PATH is only the bin folder; the LOCALAPPDATA value resolves under the program's home, which
    // is where the tests later create the leftover folder.
    o.env = {{"PATH", bin.path},
             {"MORVA_HOSTS_FILE", hosts},
             {"MORVA_AWS_ACCOUNT_ID", kAccount},
             {"GITEA_TOKEN", kGiteaToken},
             {"MORVA_TOKEN", kHubToken},
             {"LOCALAPPDATA", "{home}/localappdata"}};  // as set on a Windows workstation
    // Entries passed by the caller replace the defaults, e.g. an empty MORVA_USER or another hosts
    // file.
    for (const auto& [k, v] : env) o.env[k] = v;
    // An empty hubURL means the fake hub; a test can pass the address of a closed port instead.
    auto p = std::make_unique<Program>(hubURL.empty() ? hub.url() : hubURL, o);
    // An empty token means the program did not come up, and its error output is printed.
    EXPECT_FALSE(p->token().empty()) << p->err();
    return p;
  }

  // Returns the parsed reply; when the request itself fails the failure is recorded and an empty
  // value comes back.
  core::Json doctor(Program& p) {
    auto res = p.get("/doctor");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    return json(res->body);
  }

  // Reads the machine name the program reports about itself; the reply is used without checking it
  // arrived.
  static std::string machine(Program& p) { return json(p.get("/health")->body)["machine"]; }

  // The hub's system configuration: these repositories on the program's machine.
  void hubRepos(Program& p, const std::vector<std::string>& repos) {
    // The configuration is keyed by the program's own machine name, so the doctor takes these
    // repositories and reports "tester" as the user.
    core::Json cfg = {{"machines", {{machine(p), {{"user", "tester"}, {"repos", repos}}}}}};
    hub.reply("/api/v1/system-config", 200, core::toJSON(cfg));
  }

  // The raw body is returned because the tests compare exact text, including key order and the
  // trailing newline.
  std::string fix(Program& p, const std::string& body) {
    auto res = p.post("/doctor/fix", body);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    return res->body;
  }
};

core::Json row(const std::string& tool, const std::string& status, const std::string& detail,
               const std::string& fix = "") {
  core::Json j = core::Json::object();
  j["tool"] = tool;
  j["status"] = status;
  j["detail"] = detail;
  // The fix key is left out entirely when empty, matching rows that offer no fix.
  if (!fix.empty()) j["fix"] = fix;
  return core::sortedKeys(j);  // parsed replies come back with sorted keys
}

// Only the first row with that tool name is returned and a null value when none matches; the two
// hub rows share a name, so tests read them by index.
core::Json findRow(const core::Json& reply, const std::string& tool) {
  for (const auto& r : reply["checks"])
    if (r["tool"] == tool) return r;
  return {};
}

TEST_F(DoctorTest, EveryRowInOrder) {
  // The line is 108 bytes long, so the node row must hold only its first 80.
  std::string longLine = "v20.1.0 " + std::string(100, 'x');
  tool("node", "printf '%s\\n' '" + longLine + "' 'second line'\n");
  // The script exits with 3 and pads its output; the expected row is a WARN with the text trimmed.
  tool("npm", "echo '  npm ERR! broken install  '\nexit 3\n");
  // Only --version answers plainly; any other call writes a warning to standard error and the
  // identity JSON to standard output, and the Arn still has to reach the identity row.
  tool("aws",
       "if [ \"$1\" = --version ]; then echo 'aws-cli/2.15.0 Python/3.11'; exit 0; fi\n"
       "echo 'a warning on standard error' >&2\n"
       "echo '{\"UserId\": \"AID\", \"Account\": \"" + kAccount + "\", \"Arn\": \"arn:aws:iam::" + kAccount +
           ":user/tester\"}'\n");
  // The script echoes its first argument, so the expected "morva-team-tool version 4.27.21" shows
  // the doctor calls it with "version".
  tool("morva-team-tool", "echo \"morva-team-tool $1 4.27.21\"\n");
  tool("tea",
       "if [ \"$1\" = --version ]; then echo 'Version: 0.9.2'; exit 0; fi\n"
       "echo '| NAME | URL |'\necho '| studio | https://127.0.0.1 |'\n");
  // Two lines count as stale: the one with leading spaces and the tab-separated one ending in CR;
  // the commented line and the bare address without a name do not, and the detail shows both
  // trimmed.
  writeFile(hosts, "127.0.0.1 localhost\n   100.64.0.7 laptop.tail\n#100.64.0.8 commented\n100.64.0.9\n"
                   "100.101.2.3\tother.ts.net\r\n");
  // The hub's version equals the program's, which gives the "(latest)" row.
  hub.reply("/VERSION", 200, "4.27.21\n", "text/plain");

  auto p = start();
  const std::string team = p->home() + "/morva-ltd";
  const std::string localAppData = p->home() + "/localappdata";
  fs::create_directories(localAppData + "/Tailscale");
  makeRepo(team + "/duskmere", "main", "https://127.0.0.1/morva-ltd/duskmere.git");
  makeRepo(team + "/bot", "main", "https://127.0.0.1/morva-ltd/bot.git");
  // Two untracked files make the bot row "main (2 dirty)".
  writeFile(team + "/bot/one.txt", "1");
  writeFile(team + "/bot/two.txt", "2");
  // Docs differs in both branch and origin, yet its row names only the expected branch, while art,
  // on the right branch, names the expected host and path.
  makeRepo(team + "/docs", "feature", "https://elsewhere.example/someone/docs.git");
  makeRepo(team + "/art", "main", "https://elsewhere.example/art.git");
  fs::create_directories(team + "/duskmere/.game-cli");
  writeFile(team + "/duskmere/.git/info/exclude", ".game-cli/\n");  // the game's own files are not changes
  writeFile(team + "/duskmere/.game-cli/snapshot.json", "{}");
  setAge(team + "/duskmere/.game-cli/snapshot.json", 45s);
  // "gone" has no folder and "../escape" is refused by the path-name check, yet both still get
  // rows.
  hubRepos(*p, {"duskmere", "bot", "docs", "art", "gone", "../escape"});

  auto gitVersion = platform::runCommand({"git", "--version"});
  ASSERT_TRUE(gitVersion);

  auto raw = p->get("/doctor");
  ASSERT_TRUE(raw);
  // Rows keep their field order; the reply's own keys are sorted.
  EXPECT_NE(raw->body.find(
                "{\"tool\":\"ffmpeg\",\"status\":\"MISS\",\"detail\":\"ffmpeg not on PATH\",\"fix\":\"install-ffmpeg\"}"),
            std::string::npos);
  // The reply's keys are sorted, so checks comes first and machine directly after it.
  EXPECT_EQ(raw->body.rfind("{\"checks\":[", 0), 0u);
  EXPECT_NE(raw->body.find("],\"machine\":"), std::string::npos);
  auto reply = json(raw->body);
  // Rows 9 and 10 are the two hub rows, named after the hub's host; other tests read them by those
  // indexes.
  core::Json want = core::Json::array({
      row("git", "OK", core::trim(gitVersion->output)),
      row("node", "OK", longLine.substr(0, 80)),
      row("npm", "WARN", "npm ERR! broken install"),
      row("aws", "OK", "aws-cli/2.15.0 Python/3.11"),
      row("claude", "MISS", "claude not on PATH"),
      row("morva-team-tool", "OK", "morva-team-tool version 4.27.21"),
      row("ffmpeg", "MISS", "ffmpeg not on PATH", "install-ffmpeg"),
      row("hosts file", "WARN", "2 stale Tailscale entries: 100.64.0.7 laptop.tail; 100.101.2.3\tother.ts.net",
          "clean-hosts"),
      row("tailscale cleanup", "WARN", "leftover Tailscale dir: " + localAppData + "/Tailscale", "clean-tailscale"),
      row("127.0.0.1", "OK", "reachable (HTTP 200)"),
      row("127.0.0.1", "OK", "token valid"),
      row("aws identity", "OK", "arn:aws:iam::" + kAccount + ":user/tester"),
      row("env MORVA_USER", "OK", "set"),
      row("tea", "OK", "Version: 0.9.2"),
      row("tea login", "OK", "127.0.0.1 configured"),
      row("repo duskmere", "OK", "main"),
      row("repo bot", "WARN", "main (2 dirty)"),
      row("repo docs", "WARN", "feature [origin: https://elsewhere.example/someone/docs.git] (expected main)"),
      row("repo art", "WARN", "main [origin: https://elsewhere.example/art.git] (expected 127.0.0.1/morva-ltd/art)"),
      row("repo gone", "MISS", "not found at " + team + "/gone"),
      row("repo ../escape", "WARN", "invalid repository name: " + core::checkPathName("../escape").error()),
      row("unity state", "OK", "<age>"),
      row("tool version", "OK", "v4.27.21 (latest)"),
  });
  const auto& got = reply["checks"];
  ASSERT_EQ(got.size(), want.size()) << got.dump(1);
  for (size_t i = 0; i < want.size(); ++i) {
    // The snapshot's age grows while the test runs, so that row is matched by pattern and must be
    // at least the 45 seconds set above.
    if (want[i]["detail"] == "<age>") {
      EXPECT_EQ(got[i]["tool"], "unity state");
      EXPECT_EQ(got[i]["status"], "OK");
      std::smatch m;
      std::string detail = got[i]["detail"];
      ASSERT_TRUE(std::regex_match(detail, m, std::regex("snapshot (\\d+)s old"))) << detail;
      EXPECT_GE(std::stoi(m[1]), 45);
      continue;
    }
    EXPECT_EQ(got[i], want[i]) << "row " << i;
  }
  EXPECT_EQ(reply["machine"], machine(*p));
  EXPECT_EQ(reply["user"], "tester");
  EXPECT_EQ(reply["tool_version"], "4.27.21");

  // The token check makes exactly one user request, signed with the repository-host token rather
  // than the hub token.
  auto users = hub.requests("/api/v1/user");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].header("Authorization"), "token " + kGiteaToken);

  // The run is reported to the hub with the same rows.
  auto logs = hub.waitFor("/api/v1/doctor-log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].method, "POST");
  EXPECT_EQ(logs[0].header("Authorization"), "token " + kHubToken);
  EXPECT_EQ(logs[0].header("Content-Type"), "application/json");
  // The log's keys are sorted too, so it starts with machine.
  EXPECT_EQ(logs[0].body.rfind("{\"machine\":", 0), 0u) << logs[0].body;
  auto log = json(logs[0].body);
  EXPECT_EQ(log["user"], "tester");
  EXPECT_EQ(log["version"], "4.27.21");
  EXPECT_EQ(log["checks"], got);
  core::ParsedTime t;
  std::string perr;
  EXPECT_TRUE(core::parseRFC3339(log["timestamp"].get<std::string>(), t, perr));
}

// Age depends on the time between setAge and the doctor run, so the patterns leave the seconds
// open.
TEST_F(DoctorTest, SnapshotAges) {
  auto p = start();
  const std::string repo = p->home() + "/morva-ltd/duskmere";
  const std::string snap = repo + "/.game-cli/snapshot.json";
  makeRepo(repo, "main", "https://127.0.0.1/morva-ltd/duskmere.git");
  hubRepos(*p, {"duskmere"});

  // With the repository present but no snapshot, the row is a WARN.
  EXPECT_EQ(findRow(doctor(*p), "unity state"),
            row("unity state", "WARN",
                "no .game-cli/snapshot.json \xE2\x80\x94 Unity not running or VeveReravEzudur not active"));

  fs::create_directories(repo + "/.game-cli");
  writeFile(snap, "{}");
  struct Case {
    std::chrono::seconds age;
    const char* status;
    const char* pattern;
  } cases[] = {
      {300s, "WARN", "snapshot 5m\\d+s old \\(Unity may not be running\\)"},
      {3725s, "WARN", "snapshot 1h2m\\d+s old \\(Unity may not be running\\)"},
      {10s, "OK", "snapshot \\d+s old"},
  };
  for (const auto& c : cases) {
    setAge(snap, c.age);
    auto r = findRow(doctor(*p), "unity state");
    EXPECT_EQ(r["status"], c.status) << r;
    EXPECT_TRUE(std::regex_match(r["detail"].get<std::string>(), std::regex(c.pattern))) << r;
  }
  // Without the repository there is no row at all.
  fs::remove_all(repo + "/.git");
  EXPECT_TRUE(findRow(doctor(*p), "unity state").is_null());
}

TEST_F(DoctorTest, VersionAndServerRows) {
  auto p = start();
  // The ping answers 404 and the user request 401, so both hub rows become WARN.
  hub.reply("/api/ping", 404, "not here", "text/plain");
  hub.reply("/api/v1/user", 401, "{}");
  struct Case {
    const char* hubVersion;
    core::Json row;
  } cases[] = {
      {" 4.27.21\n", row("tool version", "OK", "v4.27.21 (latest)")},
      {"4.28.0", row("tool version", "WARN", "v4.27.21 installed, v4.28.0 available \xE2\x80\x94 restart to update")},
      {"4.27.3", row("tool version", "OK", "v4.27.21 (ahead of hub v4.27.3)")},
  };
  for (const auto& c : cases) {
    hub.reply("/VERSION", 200, c.hubVersion, "text/plain");
    auto reply = doctor(*p);
    EXPECT_EQ(reply["checks"].back(), c.row);
    // Tools missing from the PATH, the default repositories, no snapshot row.
    EXPECT_EQ(findRow(reply, "aws identity"), row("aws identity", "MISS", "aws CLI not installed"));
    EXPECT_EQ(findRow(reply, "tea login"),
              row("tea login", "MISS", "tea not installed \xE2\x80\x94 install: https://gitea.com/gitea/tea/releases"));
    EXPECT_EQ(findRow(reply, "repo docs"), row("repo docs", "MISS", "not found at " + p->home() + "/morva-ltd/docs"));
  }
  auto reply = doctor(*p);
  const auto& checks = reply["checks"];
  EXPECT_EQ(checks[9], row("127.0.0.1", "WARN", "HTTP 404"));
  EXPECT_EQ(checks[10], row("127.0.0.1", "WARN", "token rejected (HTTP 401)"));
}

TEST_F(DoctorTest, UnreachableHub) {
  // The port is picked so nothing listens on it, making every hub request fail to connect.
  int closed = freePort();
  std::string dead = "http://127.0.0.1:" + std::to_string(closed);
  // MORVA_USER set to the empty string is reported as missing.
  auto p = start({{"MORVA_USER", ""}}, dead);
  auto checks = doctor(*p)["checks"];
  EXPECT_EQ(checks[9]["status"], "MISS");
  EXPECT_EQ(checks[9]["fix"], "check-dns");
  EXPECT_EQ(checks[9]["detail"].get<std::string>().rfind("unreachable: Get \"" + dead + "/api/ping\": ", 0), 0u)
      << checks[9];
  EXPECT_EQ(checks[10]["status"], "MISS");
  // Only the reachability row offers check-dns; the token row gets no fix.
  EXPECT_FALSE(checks[10].contains("fix"));
  EXPECT_EQ(findRow(doctor(*p), "tool version"), row("tool version", "OK", "v4.27.21 (can't check hub)"));
  EXPECT_EQ(findRow(doctor(*p), "env MORVA_USER"), row("env MORVA_USER", "WARN", "missing"));

  // The fix flushes DNS first and then tries the ping again, so the error carries the second
  // failure.
  std::string reply = fix(*p, "{\"fix\":\"check-dns\"}");
  EXPECT_EQ(reply.rfind("{\"error\":\"still unreachable after DNS flush: Get \\\"" + dead + "/api/ping\\\": ", 0), 0u)
      << reply;
  // Exactly one flush call was made, with the one argument flush-caches.
  EXPECT_EQ(readFile(files / "resolvectl.log"), "flush-caches\n");
}

TEST_F(DoctorTest, SystemConfigurationSources) {
  auto p = start();
  const std::string local = p->home() + "/morva-ltd/docs/system/env.system.json";
  std::string m = machine(*p);
  // Collects only the names of repo rows, in reply order.
  auto repoRows = [&] {
    std::vector<std::string> names;
    auto reply = doctor(*p);
    for (const auto& r : reply["checks"])
      if (r["tool"].get<std::string>().rfind("repo ", 0) == 0) names.push_back(r["tool"]);
    return names;
  };
  hubRepos(*p, {"from-hub"});
  EXPECT_EQ(repoRows(), (std::vector<std::string>{"repo from-hub"}));

  fs::create_directories(fs::path(local).parent_path());
  writeFile(local, core::toJSON(core::Json{{"machines", {{m, {{"repos", {"from-file"}}}}}}}));
  // A local file entry for this machine wins over the hub's configuration.
  EXPECT_EQ(repoRows(), (std::vector<std::string>{"repo from-file"}));

  // An empty list keeps the built-in one; a file that does not parse is skipped.
  writeFile(local, core::toJSON(core::Json{{"machines", {{m, {{"repos", core::Json::array()}}}}}}));
  // A file that parses stops the search even with an empty list, so the hub's list is not used and
  // the built-in one applies.
  EXPECT_EQ(repoRows(), (std::vector<std::string>{"repo duskmere", "repo bot", "repo docs"}));
  writeFile(local, "{\"machines\": ");
  EXPECT_EQ(repoRows(), (std::vector<std::string>{"repo from-hub"}));
  hub.reply("/api/v1/system-config", 200, "<html>");
  // With the file unparsable and the hub sending HTML, nothing usable is left and the built-in
  // list applies.
  EXPECT_EQ(repoRows(), (std::vector<std::string>{"repo duskmere", "repo bot", "repo docs"}));
}

TEST_F(DoctorTest, Fixes) {
  // Two lines are stale: the one with leading spaces and the tab-separated one; the commented line
  // and ::1 stay, each with its CRLF.
  writeFile(hosts, "127.0.0.1 localhost\r\n  100.64.0.7 a\r\n# 100.64.0.8 b\r\n100.1.2.3\tc\r\n::1 x\r\n");
  fs::permissions(hosts, fs::perms(0640));
  auto p = start();

  // Replies carry sorted keys and end with a newline.
  EXPECT_EQ(fix(*p, R"({"fix":"clean-hosts"})"), "{\"detail\":\"removed 2 stale entries\",\"ok\":true}\n");
  EXPECT_EQ(readFile(hosts), "127.0.0.1 localhost\r\n# 100.64.0.8 b\r\n::1 x\r\n");
  EXPECT_EQ(fs::status(hosts).permissions(), fs::perms(0640)) << "the rewritten file keeps its mode";
  // A second run finds nothing and still succeeds.
  EXPECT_EQ(fix(*p, R"({"fix":"clean-hosts"})"), "{\"detail\":\"no stale entries found\",\"ok\":true}\n");
  fs::remove(hosts);
  EXPECT_EQ(fix(*p, R"({"fix":"clean-hosts"})"),
            "{\"error\":\"open " + hosts + ": no such file or directory\",\"ok\":false}\n");

  const std::string leftover = p->home() + "/localappdata/Tailscale";
  fs::create_directories(leftover + "/logs");
  writeFile(leftover + "/logs/a.log", "x");
  // The folder is removed together with everything in it.
  EXPECT_EQ(fix(*p, R"({"fix":"clean-tailscale"})"), "{\"detail\":\"removed " + leftover + "\",\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(leftover));

  EXPECT_EQ(fix(*p, R"({"fix":"check-dns"})"),
            "{\"detail\":\"reachable after DNS flush (HTTP 200)\",\"ok\":true}\n");
  EXPECT_EQ(readFile(files / "resolvectl.log"), "flush-caches\n");
  // The fix itself pings the hub once after the flush.
  EXPECT_EQ(hub.requests("/api/ping").size(), 1u);

  EXPECT_EQ(fix(*p, R"({"fix":"install-ffmpeg"})"),
            "{\"error\":\"no installer on this system: install ffmpeg with the package manager (sudo apt-get "
            "install ffmpeg)\",\"ok\":false}\n");
  EXPECT_EQ(fix(*p, R"({"fix":"frob"})"), "{\"error\":\"unknown fix: frob\",\"ok\":false}\n");
  // A missing fix field counts as an empty fix name, not as bad JSON.
  EXPECT_EQ(fix(*p, "{}"), "{\"error\":\"unknown fix: \",\"ok\":false}\n");
  // Empty input, non-JSON, a fix that is not a string and a top-level array all give the same
  // error.
  for (const char* bad : {"", "not json", R"({"fix":5})", "[]"})
    EXPECT_EQ(fix(*p, bad), "{\"error\":\"bad json\",\"ok\":false}\n") << bad;

  auto get = p->get("/doctor/fix");
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "POST only\n");
  // The last argument leaves the token off; both fix and doctor refuse such requests.
  auto noToken = p->post("/doctor/fix", R"({"fix":"clean-hosts"})", false);
  EXPECT_EQ(noToken->status, 401);
  EXPECT_EQ(noToken->body, "unauthorized\n");
  EXPECT_EQ(p->get("/doctor", false)->status, 401);
}

// The hosts file cannot be replaced (here: no room for a temporary name next
// to it); the reply says why and the file is left as it was.
TEST_F(DoctorTest, HostsFileThatCannotBeWritten) {
  // The name is 250 bytes long.
  std::string stuck = files / std::string(250, 'h');
  std::string content = "100.64.0.7 a\n127.0.0.1 localhost\n";
  writeFile(stuck, content);
  auto p = start({{"MORVA_HOSTS_FILE", stuck}});
  // When the direct rewrite fails, elevation is tried; without it the reply tells the user which
  // lines to remove by hand.
  EXPECT_EQ(fix(*p, R"({"fix":"clean-hosts"})"),
            "{\"error\":\"elevation failed: no elevation on this system: as root, remove the lines that start with "
            "a 100.x.y.z address from " + stuck + "\",\"ok\":false}\n");
  EXPECT_EQ(readFile(stuck), content);
}

}  // namespace

// A check's command that never ends is stopped at the time limit (lowered
// here to 2 seconds) with what it started, and its row says so.
TEST_F(DoctorTest, ACheckThatNeverEndsIsStoppedAtTheTimeLimit) {
  // The random tag marks this test's sleep processes, so the final check finds only its own
  // leftovers.
  const std::string tag = randomDigits();
  // Each script starts one sleep in the background and replaces itself with another, so the stop
  // has to reach the background child as well as the process it started.
  for (const char* name : {"node", "tea"}) tool(name, "/bin/sleep 1000." + tag + " &\nexec /bin/sleep 1000." + tag + "\n");
  auto p = start({{"MORVA_COMMAND_TIME_LIMIT", "2"}});
  auto reply = doctor(*p);
  EXPECT_EQ(findRow(reply, "node"), row("node", "WARN", "[stopped after 2 s]"));
  EXPECT_EQ(findRow(reply, "tea"), row("tea", "WARN", "[stopped after 2 s]"));
  // tea's login listing hits the same limit, and its row wraps the stop text in its own message.
  EXPECT_EQ(findRow(reply, "tea login"), row("tea login", "WARN", "tea login list failed: [stopped after 2 s]"));
  EXPECT_TRUE(noProcessLeftWith(tag));
}
