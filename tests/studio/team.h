// Real git repositories in a program's team folder, built for the studio tests.
#pragma once

#include <string>
#include <vector>

#include "core/text.h"
#include "tests/support/program.h"

namespace studiotest {

// Runs git in `dir` with a fixed identity; returns its output (standard error
// merged). Adds a test failure when git fails.
std::string git(const std::string& dir, const std::vector<std::string>& args);
// Writes a file, creating its folders.
void put(const std::string& path, const std::string& data);
// The request's reply as text, "" when there was none.
std::string body(const httplib::Result& res);

// The program's team folder with the repository "duskmere":
//   committed: README.MD, tools/run.ps1 (executable), Assets/a.cs, Assets/b.cs,
//   .claude/rules.md, .cursor/x.md, .vs/y, node_modules/m.js, Library/l, Temp/t,
//   docs/notes.md; pushed to the bare remote "remote.git" beside the team
//   folder; the working tree is clean afterwards.
// and a git identity in the program's home so that its commits work.
struct Team {
  explicit Team(const std::string& home);
  std::string home, folder, remote;
  std::string repo(const std::string& name = "duskmere") const { return folder + "/" + name; }
  // The remote's commit subjects, newest first.
  std::string remoteLog() const;
};

}  // namespace studiotest
