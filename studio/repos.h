// The repository browser: the team folder, confinement of repository names
// and paths from requests, the git runner and the "/api/ide/" endpoints that
// read, write and report on the repositories.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/server.h"
#include "core/tool.h"

namespace studio {

inline constexpr const char* kDefaultRepo = "duskmere";
// Largest file the studio's file route and diff view read (into memory, for a
// JSON reply); a larger one is refused with its size.
inline constexpr size_t kStudioFileLimit = 16u << 20;

// The team folder: "morva-ltd" in the user's home folder.
std::string teamFolder();

// The folder of the repository named by a request (`fallback` when the name
// is empty): one plain name directly inside the team folder.
std::expected<std::string, std::string> repoFolder(std::string_view name, std::string_view fallback = kDefaultRepo);
// A "/"-separated path from a request inside a repository folder (empty: the
// folder itself). No "." or ".." parts, no absolute path, no symbolic link
// that leads out of the repository.
std::expected<std::string, std::string> repoPath(const std::string& repoDir, std::string_view relative);
// The same for a file about to be written, resolved to the file that is
// actually written: a symbolic link on the way whose target does not exist
// yet is refused, since writing through it would create its target wherever
// it points.
std::expected<std::string, std::string> repoWritePath(const std::string& repoDir, std::string_view relative);

// Replaces a file's content atomically. An existing file keeps its mode; a
// new one gets `newMode`. The folder must exist.
std::expected<void, std::string> replaceFile(const std::string& path, const std::string& content,
                                             unsigned newMode = 0644);

// Runs git with `args` in `dir`; standard output with surrounding white space
// removed, or empty when git cannot start or fails. Standard error is dropped.
std::string gitOutput(const std::string& dir, const std::vector<std::string>& args);
// Path (relative, "/"-separated) to status code from "git status --porcelain".
std::map<std::string, std::string> gitStatusMap(const std::string& dir);
// The editor language of a path, from its extension ("plaintext" otherwise).
std::string languageOf(std::string_view path);

struct Change {
  std::string status;
  std::string file;
};
// The change list of the status endpoint: one-character status codes.
std::vector<Change> statusChanges(const std::string& porcelain);
// The change list of the changed-files endpoint: two-character codes, trimmed.
std::vector<Change> changedFiles(const std::string& porcelain);

// Answers a confinement failure: 400 with {"error": text}.
void refuse(core::Request& r, const std::string& why);

// {"folder": the team folder, "remote": the git server's address of the
// team's repositories ("" when no git server is set)}.
void teamHandler(core::Tool& tool, core::Request& r);
void reposHandler(core::Tool& tool, core::Request& r);
void filesHandler(core::Tool& tool, core::Request& r);
void fileHandler(core::Tool& tool, core::Request& r);
void gitStatusHandler(core::Tool& tool, core::Request& r);
void gitDiffHandler(core::Tool& tool, core::Request& r);
void gitChangedHandler(core::Tool& tool, core::Request& r);
void gitCommitHandler(core::Tool& tool, core::Request& r);

}  // namespace studio
