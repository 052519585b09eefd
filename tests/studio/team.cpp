/*
 * Real git fixtures for the studio tests. git runs the git command with a fixed identity and
 * records a failure without stopping the test. put writes a file after creating its folders.
 * Team's constructor works in a fixed order: it writes an identity into the program's home,
 * creates a bare remote, builds and commits the duskmere repository, then pushes it. Afterwards
 * the remote's main holds the single commit "first", which remoteLog reads back.
 */
#include "tests/studio/team.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace studiotest {

std::string git(const std::string& dir, const std::vector<std::string>& args) {
  // The identity is passed with -c, so the test's own commits succeed whatever git configuration
  // the test environment has.
  std::vector<std::string> argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::CommandOptions opts;
  opts.workDir = dir;
  opts.ownGroup = true;
  auto res = platform::runCommand(argv, opts);
  // A failure is recorded but not fatal. The caller gets git's output, or an empty string when the
  // command could not run.
  EXPECT_TRUE(res && res->exitCode == 0) << "git " << (args.empty() ? "" : args[0]) << " in " << dir << ": "
                                         << (res ? res->output : res.error());
  return res ? res->output : std::string();
}

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::writeFile(path, data);
}

std::string body(const httplib::Result& res) { return res ? res->body : std::string(); }

Team::Team(const std::string& h) : home(h), folder(h + "/morva-ltd"), remote(h + "/remote.git") {
  // This identity is for the program's own commits, made through the commit endpoint, since the
  // program runs with this home.
  put(home + "/.gitconfig", "[user]\n\tname = Studio User\n\temail = studio@example.com\n");
  fs::create_directories(remote);
  git(remote, {"init", "-q", "--bare", "-b", "main"});
  const std::string r = repo();
  fs::create_directories(r);
  git(r, {"init", "-q", "-b", "main"});
  // Tool folders such as .vs, node_modules, Library and Temp are committed, so hiding them in
  // listings does not depend on their being untracked.
  for (const char* f : {"README.MD", "Assets/a.cs", "Assets/b.cs", ".claude/rules.md", ".cursor/x.md", ".vs/y",
                        "node_modules/m.js", "Library/l", "Temp/t", "docs/notes.md"})
    put(r + "/" + f, std::string("content of ") + f + "\n");
  put(r + "/tools/run.ps1", "Write-Output hi\n");
  // Mode 0755 lets the file test check that saving over the file keeps it executable.
  fs::permissions(r + "/tools/run.ps1", fs::perms(0755));
  git(r, {"add", "-A"});
  git(r, {"commit", "-q", "-m", "first"});
  // With origin set to the bare remote, the commit endpoint's push lands where remoteLog can read
  // it.
  git(r, {"remote", "add", "origin", remote});
  git(r, {"push", "-q", "origin", "main"});
}

std::string Team::remoteLog() const { return git(remote, {"log", "--format=%s", "main"}); }

}  // namespace studiotest
