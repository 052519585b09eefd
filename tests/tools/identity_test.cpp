// "/identity": the persona search, the location and the tools found, from
// unit tests of the pieces and the built program in a prepared home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "platform/process.h"
#include "tests/support/fake_hub.h"
#include "tests/support/process_table.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tools/identity.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Parent folders are created first so a test can write a deep path in one call. Binary mode keeps
// the text byte for byte, with no newline translation. With the executable flag, the owner gets
// read, write and execute and the others get read, so the shell scripts written into a bin folder
// can be run when the program finds them through PATH.
void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace

// The repo is the path element right after the first element spelled exactly "morva-ltd", with
// either slash as separator. For example, "/home/x/morva-ltd/a/morva-ltd/b" gives "a" because the
// first match wins, and "Morva-Ltd" does not match. Nothing after the element, a trailing slash,
// or no such element gives an empty name.
TEST(Identity, RepoFromWorkingFolder) {
  struct Case {
    std::string path, repo;
  };
  for (const Case& c : std::vector<Case>{
           {"C:\\Users\\x\\morva-ltd\\duskmere\\tools", "duskmere"},
           {"/home/x/morva-ltd/duskmere", "duskmere"},
           {"/home/x/morva-ltd/a/morva-ltd/b", "a"},
           {"morva-ltd/pm", "pm"},
           {"/home/x/morva-ltd", ""},
           {"/home/x/morva-ltd/", ""},
           {"/home/x/projects/duskmere", ""},
           {"/home/x/Morva-Ltd/duskmere", ""},
       })
    EXPECT_EQ(tools::detectRepoFromCwd(c.path), c.repo) << c.path;
}

TEST(Identity, PersonaFolderCandidatesInOrder) {
  TempDir t;
  const fs::path home = fs::path(t.path) / "home";
  const fs::path cwd = fs::path(t.path) / "team" / "repo";
  fs::create_directories(home);
  fs::create_directories(cwd);
  // With no candidate folders at all, the directory comes back as an empty string and the persona
  // object is empty.
  EXPECT_EQ(tools::personaDir(home.string(), cwd.string()), "");
  EXPECT_TRUE(tools::personaObject(home.string(), cwd.string()).empty());

  // Each later candidate is found while the earlier ones have no SOUL.md;
  // a folder of that name does not count.
  const std::vector<fs::path> candidates = {home / "morva-ltd", home / "Documents" / "morva-ltd", cwd.parent_path(),
                                            cwd};
  // A directory named SOUL.md at the first candidate must not count, so that candidate stays
  // unfound for the whole loop.
  fs::create_directories(candidates[0] / "docs" / "ai" / "SOUL.md");
  // The loop counts down from the last index to 1, and each step writes a file at a candidate that
  // ranks earlier than those already written. The new one must then win. Trace: i=3 writes cwd and
  // expects cwd/docs/ai; i=2 writes the cwd's parent, which now outranks cwd; i=1 writes
  // Documents/morva-ltd, which outranks both.
  for (size_t i = candidates.size(); i-- > 1;) {
    writeFile(candidates[i] / "docs" / "ai" / "SOUL.md", "soul " + std::to_string(i));
    EXPECT_EQ(tools::personaDir(home.string(), cwd.string()), (candidates[i] / "docs" / "ai").string()) << i;
  }
  // Without a working folder only the home candidates count.
  fs::remove(candidates[1] / "docs" / "ai" / "SOUL.md");
  // The cwd parent and the cwd itself still hold SOUL.md files here, so the empty result shows
  // that they are searched only when a working folder is given.
  EXPECT_EQ(tools::personaDir(home.string(), ""), "");
}

// mcpServers gives the keys of the "mcpServers" object in .mcp.json. The result is "[]" when the
// file is missing or not JSON, when the value is not an object, when the key is absent, or when
// the top level is an array. unitySnapshot gives the snapshot file's path only when that file
// exists.
TEST(Identity, McpServersAndSnapshot) {
  TempDir t;
  const fs::path cwd = t.path;
  // The result is serialized so that each check compares JSON text.
  auto mcp = [&] { return core::toJSON(tools::mcpServers(cwd.string())); };
  EXPECT_EQ(mcp(), "[]");
  EXPECT_EQ(tools::unitySnapshot(cwd.string()), "");
  for (const char* text : {"not json", R"({"mcpServers": [1]})", R"({"other": {}})", "[]"}) {
    writeFile(cwd / ".mcp.json", text);
    EXPECT_EQ(mcp(), "[]") << text;
  }
  writeFile(cwd / ".mcp.json", R"({"mcpServers": {"unity": {"command": "x"}, "figma": {}}})");
  // The names come back in ascending order, not in file order: unity is written before figma.
  EXPECT_EQ(mcp(), R"(["figma","unity"])");
  writeFile(cwd / ".game-cli" / "snapshot.json", "{}");
  EXPECT_EQ(tools::unitySnapshot(cwd.string()), (cwd / ".game-cli" / "snapshot.json").string());
}

TEST(IdentityEndpoint, ReplyFromPreparedHomeAndPath) {
  TempDir work;
  // canonical resolves any links in the temporary path, so the expected cwd string can match the
  // path the program reports.
  const fs::path root = fs::canonical(work.path);
  const fs::path cwd = root / "morva-ltd" / "duskmere" / "tools";
  const fs::path bin = root / "bin";
  fs::create_directories(cwd);
  writeFile(cwd / ".mcp.json", R"({"mcpServers": {"unity": {"command": "x"}, "figma": {}}})");
  writeFile(cwd / ".game-cli" / "snapshot.json", "{}");
  // The version text is read from stdout. npm exits 1 and is expected as an empty string, and
  // claude's stderr noise is dropped and its padded line trimmed.
  writeFile(bin / "node", "#!/bin/sh\necho v20.0.0-test\n", true);
  writeFile(bin / "npm", "#!/bin/sh\necho broken\nexit 1\n", true);
  writeFile(bin / "claude", "#!/bin/sh\necho noise >&2\necho '  2.0.1 (Claude Code)  '\n", true);
  // For these names the reply holds the file path rather than any output, so "should-not-run" must
  // never appear in it.
  for (const char* name : {"aws", "go", "ffmpeg"}) writeFile(bin / name, "#!/bin/sh\necho should-not-run\n", true);
  const std::string git = platform::lookPath("git");
  ASSERT_FALSE(git.empty()) << "the tests use the machine's git";
  // git is linked from the machine, and the expected version is taken from running that same
  // binary directly.
  fs::create_symlink(git, bin / "git");
  auto gitVersion = platform::runCommand({git, "--version"}, {.stderrMode = platform::StderrMode::inherit});
  ASSERT_TRUE(gitVersion);

  FakeHub hub;
  // PATH holds only the prepared bin folder, so only those tools are found. The cwd lies under
  // morva-ltd/duskmere, so "where.repo" is duskmere.
  Program p(hub.url(), {.env = {{"PATH", bin.string()}}, .standinsFirstOnPath = false, .cwd = cwd.string()});
  const fs::path home = p.home();
  fs::create_directories(home / "morva-ltd" / "docs" / "ai" / "SOUL.md");  // a folder: skipped
  const fs::path docs = home / "Documents" / "morva-ltd" / "docs" / "ai";
  writeFile(docs / "SOUL.md", "# Soul\nBe <kind> & brief.\n");
  writeFile(docs / "company.md", "Morva\n");
  // An empty file still yields its key, with an empty string as the value.
  writeFile(docs / "siblings.md", "");
  writeFile(docs / "urls.md", "https://hub\n");

  // The false argument sends no token. /identity answers anyway, while /traces answers 401 in the
  // same case.
  auto res = p.get("/identity", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto got = json(res->body);
  ASSERT_TRUE(got.is_object()) << res->body;
  // The body must equal the reply re-serialized with a trailing newline, which shows it is compact
  // JSON with sorted keys.
  EXPECT_EQ(core::toJSON(got) + "\n", res->body) << "keys in ascending order";

  core::Json want = core::parseJSON(R"j({
    "ok": true,
    "who": {"SOUL": "# Soul\nBe <kind> & brief.\n", "company": "Morva\n", "siblings": "", "urls": "https://hub\n"},
    "where": {"repo": "duskmere", "user": "tester"},
    "tools": {
      "team_tool": {"url": "http://localhost:3064", "version": "4.27.21", "endpoints": {
        "vision": "POST /screenshots/describe?window=", "screenshot": "POST /screenshots/single?window=",
        "identity": "GET /identity", "health": "GET /health", "doctor": "GET /doctor",
        "upload": "POST /upload (multipart file \u2192 S3 URL)", "sessions": "GET /sessions"}},
      "mcp_servers": ["figma", "unity"],
      "clis": {"node": "v20.0.0-test", "npm": "", "claude": "2.0.1 (Claude Code)"}
    }})j").value();
  want["where"]["cwd"] = cwd.string();
  // Host-dependent fields are copied from the reply, so only their presence is checked here.
  for (const char* key : {"hostname", "machine", "os"}) want["where"][key] = got["where"][key];
  want["tools"]["unity_snapshot"] = (cwd / ".game-cli" / "snapshot.json").string();
  want["tools"]["clis"]["git"] = core::trim(gitVersion->output);
  for (const char* name : {"aws", "go", "ffmpeg"}) want["tools"]["clis"][name] = (bin / name).string();
  // sortedKeys puts the expected object in the same key order as the reply, so the two texts can
  // be compared directly.
  EXPECT_EQ(core::toJSON(got), core::toJSON(core::sortedKeys(want)));
  // "where.machine" is the same value that /health reports.
  EXPECT_EQ(core::jsonString(got["where"], "machine"), core::jsonString(json(p.get("/health")->body), "machine"));
  EXPECT_TRUE(p.waitOut("  [identity] tester@" + core::jsonString(got["where"], "machine") + " repo=duskmere\n"))
      << p.out();

  // Without the persona folder and the working folder's files, keys are left
  // out or empty, and the answer is still "ok".
  fs::remove_all(home / "Documents");
  fs::remove(cwd / ".mcp.json");
  fs::remove_all(cwd / ".game-cli");
  got = json(p.get("/identity", false)->body);
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(core::toJSON(got["who"]), "{}");
  EXPECT_EQ(core::toJSON(got["tools"]["mcp_servers"]), "[]");
  EXPECT_FALSE(got["tools"].contains("unity_snapshot"));
}

// A "--version" run that never ends, or never stops writing, is stopped
// (the time limit lowered here to 2 seconds) with what it started; the tool
// then counts as failed and the answer comes.
TEST(IdentityEndpoint, VersionRunsThatNeverEndAreStopped) {
  TempDir work;
  const fs::path bin = fs::path(work.path) / "bin";
  const std::string tag = randomDigits();
  // The script leaves one sleep running in the background and replaces itself with another. Both
  // must be stopped. The random digits make their arguments unique, so leftovers can be searched
  // for by the tag.
  writeFile(bin / "node", "#!/bin/sh\n/bin/sleep 1000." + tag + " &\nexec /bin/sleep 1000." + tag + "\n", true);
  // yes writes without end, so the limit must also stop a run that floods its output.
  writeFile(bin / "claude", "#!/bin/sh\nexec /usr/bin/yes runaway-" + tag + "\n", true);
  FakeHub hub;
  Program p(hub.url(), {.env = {{"PATH", bin.string()}, {"MORVA_COMMAND_TIME_LIMIT", "2"}},
                        .standinsFirstOnPath = false});
  auto got = json(p.get("/identity", false)->body);
  // Both tools end up with empty strings, the same as a failed run.
  EXPECT_EQ(core::toJSON(got["tools"]["clis"]), R"({"claude":"","node":""})");
  EXPECT_TRUE(noProcessLeftWith(tag));
}
