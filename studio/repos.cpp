/*
 * Finds the team's repositories in a folder under the home directory, keeps every requested path
 * inside them, and serves the studio's endpoints for listing repositories and files, reading and
 * writing a file, and git status, diff, changed files and commit. Each name and path goes through
 * repoFolder, repoPath or repoWritePath before any file or git work. git runs as a child process
 * via gitRaw with its error output discarded and terminal prompts turned off. Its porcelain status
 * is turned into file and status pairs by gitStatusMap, statusChanges and changedFiles. Handlers
 * answer in JSON, use refuse for 400 rejections, and send empty lists as null.
 */
#include "studio/repos.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/hub.h"
#include "core/identity.h"
#include "core/settings.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace studio {

using core::Json;

namespace {

// Lines of text split at line feeds.
std::vector<std::string> splitLines(const std::string& text) {
  // A trailing line feed yields a final empty line ("a\nb\n" gives "a", "b", ""), and empty text
  // gives one empty line.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Only the end is trimmed; leading blanks stay.
std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}

// Runs git in `dir`; the whole standard output, or nothing when it failed.
std::string gitRaw(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::CommandOptions opts;
  opts.workDir = dir;
  opts.stderrMode = platform::StderrMode::discard;
  opts.ownGroup = true;
  // Never wait for someone to type a password (push to a remote that asks).
  opts.extraEnv = {"GIT_TERMINAL_PROMPT=0"};
  auto res = platform::runCommand(argv, opts);
  // A failing git run (not a repository, nothing to commit, rejected push) gives empty text, the
  // same as empty output.
  if (!res || res->exitCode != 0) return {};
  return res->output;
}

Json changesJson(const std::vector<Change>& changes) {
  // No changes answers JSON null, not an empty array.
  if (changes.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& c : changes) list.push_back(core::jsonMap({{"file", c.file}, {"status", c.status}}));
  return list;
}

// The repository folder named by the query key "repo"; answers 400 and
// returns nothing when the name breaks the rule.
std::optional<std::string> queryRepo(core::Request& r) {
  // An absent "repo" key gives an empty name, which repoFolder replaces with its fallback.
  auto dir = repoFolder(r.query("repo"));
  if (!dir) {
    refuse(r, dir.error());
    return std::nullopt;
  }
  return *dir;
}

std::string repoName(const std::string& given) { return given.empty() ? kDefaultRepo : given; }

}  // namespace

std::string teamFolder() { return (fs::path(core::homeDir()) / "morva-ltd").string(); }

std::expected<std::string, std::string> repoFolder(std::string_view name, std::string_view fallback) {
  // An empty name takes the fallback; core::childPath decides whether the name is allowed inside
  // the team folder.
  if (name.empty()) name = fallback;
  auto dir = core::childPath(teamFolder(), name);
  if (!dir) return std::unexpected("invalid repo: " + dir.error());
  return *dir;
}

std::expected<std::string, std::string> repoPath(const std::string& repoDir, std::string_view relative) {
  // A leading "/" or "\" is refused before core::confinedPath sees it, so "/etc/x" fails at once.
  if (!relative.empty() && (relative[0] == '/' || relative[0] == '\\'))
    return std::unexpected("invalid path: absolute paths are not allowed");
  auto p = core::confinedPath(repoDir, relative);
  if (!p) return std::unexpected("invalid path: " + p.error());
  return *p;
}

std::expected<std::string, std::string> repoWritePath(const std::string& repoDir, std::string_view relative) {
  auto p = repoPath(repoDir, relative);
  if (!p) return p;
  fs::path walk(repoDir);
  std::error_code ec;
  // Each prefix is checked in turn: for "a/b/c.txt" it looks at a, a/b and a/b/c.txt under
  // repoDir.
  for (size_t start = 0; start < relative.size();) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    walk /= std::string(relative.substr(start, slash - start));
    start = slash + 1;
    // A dangling link would stay unresolved in weakly_canonical below, yet a write would create
    // the file wherever the link points, so such a link is refused.
    if (fs::symlink_status(walk, ec).type() == fs::file_type::symlink && !fs::exists(walk, ec))
      return std::unexpected("invalid path: path leaves its folder");
  }
  // Existing links in the path are resolved, so the returned path is the real file that will be
  // written.
  fs::path real = fs::weakly_canonical(*p, ec);
  if (ec) return std::unexpected(core::errorText(ec));
  return real.string();
}

std::expected<void, std::string> replaceFile(const std::string& path, const std::string& content, unsigned newMode) {
  fs::path p(path);
  std::error_code ec;
  // The parent folder must already exist; no folders are created.
  if (!fs::is_directory(p.parent_path(), ec)) {
    return std::unexpected("open " + path + ": no such file or directory");
  }
  unsigned mode = newMode;
  auto st = fs::status(p, ec);
  // An existing regular file keeps its permission bits, so a 0755 script stays 0755; newMode
  // applies only to a new file.
  if (!ec && st.type() == fs::file_type::regular) mode = static_cast<unsigned>(st.permissions()) & 07777u;
  else if (!ec && st.type() == fs::file_type::directory) return std::unexpected("open " + path + ": is a directory");
  return platform::writeFileAtomic(path, content, mode);
}

std::string gitOutput(const std::string& dir, const std::vector<std::string>& args) {
  // Trims both ends, which is why gitStatusMap uses gitRaw, not this.
  return core::trim(gitRaw(dir, args));
}

std::map<std::string, std::string> gitStatusMap(const std::string& dir) {
  std::map<std::string, std::string> out;
  // Only trailing white space goes: the first line's leading blank is part of
  // its status column.
  for (const auto& line : splitLines(rtrim(gitRaw(dir, {"status", "--porcelain"})))) {
    // Lines of two characters or fewer carry no path and are skipped.
    if (line.size() <= 2) continue;
    out[core::trim(std::string_view(line).substr(std::min<size_t>(3, line.size())))] = core::trim(line.substr(0, 2));
  }
  return out;
}

std::string languageOf(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"go", "go"},           {"ts", "typescript"},   {"tsx", "typescript"}, {"js", "javascript"},
      {"jsx", "javascript"},  {"mjs", "javascript"},  {"cjs", "javascript"}, {"py", "python"},
      {"rs", "rust"},         {"cs", "csharp"},       {"md", "markdown"},    {"json", "json"},
      {"yaml", "yaml"},       {"yml", "yaml"},        {"sh", "shell"},       {"bash", "shell"},
      {"ps1", "powershell"},  {"html", "html"},       {"htm", "html"},       {"css", "css"},
      {"xml", "xml"},         {"sql", "sql"},
  };
  // Both slash kinds end the folder part; the extension is after the last dot and compared
  // case-sensitively, so "A.GO" and ".bashrc" give plaintext and "x.tar.gz" looks up "gz".
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "plaintext";
  auto it = table.find(base.substr(dot + 1));
  return it == table.end() ? "plaintext" : it->second;
}

std::vector<Change> statusChanges(const std::string& porcelain) {
  std::vector<Change> out;
  for (const auto& raw : splitLines(porcelain)) {
    std::string line = core::trim(raw);
    if (line.empty()) continue;
    out.push_back({line.substr(0, 1), core::trim(line.size() >= 3 ? line.substr(2) : line.substr(1))});
  }
  return out;
}

std::vector<Change> changedFiles(const std::string& porcelain) {
  std::vector<Change> out;
  for (const auto& raw : splitLines(porcelain)) {
    std::string line = core::trim(raw);
    if (line.size() <= 2) continue;
    out.push_back({core::trim(line.substr(0, 2)), core::trim(line.substr(2))});
  }
  return out;
}

void refuse(core::Request& r, const std::string& why) {
  // The status is set before writeJSON so the error goes out as 400.
  r.res.status = 400;
  core::writeJSON(r, core::errorJSON(why));
}

// ---------------------------------------------------------------- endpoints

void teamHandler(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  // Where repositories are looked for and where the team's repositories are
  // cloned from, for the page to explain a missing one.
  const std::string remote = core::gitBaseURL().empty() ? std::string() : core::gitURL("/morva-ltd/");
  core::writeJSON(r, core::jsonMap({{"folder", teamFolder()}, {"remote", remote}}));
}

void reposHandler(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  const std::string team = teamFolder();
  std::error_code ec;
  fs::directory_iterator it(team, ec);
  if (ec) {
    core::writeJSON(r, core::errorJSON("open " + team + ": " + core::errorText(ec)));
    return;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while reading the folder ends the list quietly with the names found so far.
    if (ec) break;
    std::string name = it->path().filename().string();
    // Only plain names can be asked for again; anything else is not listed.
    if (!core::isPlainName(name)) continue;
    // Only folders holding a ".git" entry count as repositories.
    if (!it->is_directory(ec) || !fs::exists(it->path() / ".git", ec)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  Json repos = Json::array();
  for (const auto& name : names) {
    auto dir = repoFolder(name);
    // A name can still fail repoFolder, and such an entry is left out.
    if (!dir) continue;  // a link that leads out of the team folder
    int changed = 0;
    // The count of non-blank porcelain lines; a failing git gives 0 and is_dirty false.
    for (const auto& line : splitLines(gitOutput(*dir, {"status", "--porcelain"})))
      if (!core::trim(line).empty()) ++changed;
    repos.push_back(Json{{"name", name},
                         {"path", *dir},
                         {"branch", gitOutput(*dir, {"branch", "--show-current"})},
                         {"changed", changed},
                         {"is_dirty", changed > 0}});
  }
  core::writeJSON(r, Json{{"repos", repos.empty() ? Json(nullptr) : repos}});
}

void filesHandler(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  auto repo = queryRepo(r);
  if (!repo) return;
  const std::string rel = r.query("path");
  auto dir = repoPath(*repo, rel);
  if (!dir) return refuse(r, dir.error());

  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    core::writeJSON(r, core::errorJSON("open " + *dir + ": " + core::errorText(ec)));
    return;
  }
  struct Row {
    std::string name, path, status;
    bool isDir;
    uintmax_t size;
  };
  std::vector<Row> rows;
  auto status = gitStatusMap(*repo);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Dot entries are hidden except ".cursor" and ".claude", as are three bulky folders by name.
    if (name[0] == '.' && name != ".cursor" && name != ".claude") continue;
    if (name == "node_modules" || name == "Library" || name == "Temp") continue;
    Row row;
    row.name = name;
    row.path = rel.empty() ? name : rel + "/" + name;
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is listed as a file of size 0.
    auto st = it->symlink_status(sec);
    row.isDir = !sec && st.type() == fs::file_type::directory;
    row.size = 0;
    if (!sec && st.type() == fs::file_type::regular) {
      auto size = it->file_size(sec);
      if (!sec) row.size = size;
    }
    std::string key = row.path;
    // Backslashes in the query path become slashes to match git's keys, which use slashes.
    std::replace(key.begin(), key.end(), '\\', '/');
    if (auto s = status.find(key); s != status.end()) row.status = s->second;
    rows.push_back(std::move(row));
  }
  // Folders first, then names in byte order, so "Z" sorts before "a".
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return a.name < b.name;
  });
  Json files = Json::array();
  for (const auto& row : rows)
    files.push_back(Json{{"name", row.name},
                         {"path", row.path},
                         {"is_dir", row.isDir},
                         {"size", row.size},
                         {"git_status", row.status}});
  core::writeJSON(r, core::jsonMap({{"files", files.empty() ? Json(nullptr) : files},
                                    {"path", rel},
                                    {"repo", repoName(r.query("repo"))}}));
}

void fileHandler(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  auto repo = queryRepo(r);
  if (!repo) return;
  const std::string rel = r.query("path");
  // POST and PUT write the body to the file; any other method reads it.
  const bool writing = r.method() == "POST" || r.method() == "PUT";
  if (writing) {
    auto target = repoWritePath(*repo, rel);
    if (!target) return refuse(r, target.error());
    auto ok = replaceFile(*target, r.body());
    core::writeJSON(r, ok ? core::jsonMap({{"ok", true}, {"path", rel}}) : core::errorJSON(ok.error()));
    return;
  }
  auto file = repoPath(*repo, rel);
  if (!file) return refuse(r, file.error());
  auto tooLarge = [&](uintmax_t size) {
    core::writeJSON(r, core::errorJSON(core::strf("%s is %.1f MiB: files over %zu MiB are not opened in the studio",
                                                  rel.c_str(), static_cast<double>(size) / (1 << 20),
                                                  kStudioFileLimit >> 20)));
  };
  // The size first, so that a huge file is refused without reading any of it.
  std::error_code ec;
  // The size check comes first so a huge file is refused without reading any of it.
  if (auto size = std::filesystem::file_size(*file, ec); !ec && size > kStudioFileLimit) return tooLarge(size);
  bool more = false;
  auto content = platform::readFilePrefix(*file, kStudioFileLimit, more);
  if (!content) {
    core::writeJSON(r, core::errorJSON(content.error()));
    return;
  }
  // more means the file held more than kStudioFileLimit bytes when read.
  if (more) return tooLarge(std::filesystem::file_size(*file, ec));  // it grew meanwhile
  core::writeJSON(r, core::jsonMap({{"content", *content},
                                    {"language", languageOf(rel)},
                                    {"path", rel},
                                    {"size", content->size()}}));
}

void gitStatusHandler(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  auto repo = queryRepo(r);
  if (!repo) return;
  std::string branch = gitOutput(*repo, {"branch", "--show-current"});
  auto changes = statusChanges(gitOutput(*repo, {"status", "--porcelain"}));
  std::string log = gitOutput(*repo, {"log", "--oneline", "-5"});
  core::writeJSON(r, core::jsonMap({{"branch", branch},
                                    {"changes", changesJson(changes)},
                                    {"clean", changes.empty()},
                                    {"log", log}}));
}

void gitDiffHandler(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  auto repo = queryRepo(r);
  if (!repo) return;
  const std::string file = r.query("file");
  std::string diff, original, modified, language;
  if (file.empty()) {
    diff = gitOutput(*repo, {"diff"});
  } else {
    auto path = repoPath(*repo, file);
    if (!path) return refuse(r, path.error());
    // "--" keeps a file name beginning with "-" from being taken as a git option.
    diff = gitOutput(*repo, {"diff", "--", file});
    // A file with no committed version makes git fail, so original comes back empty.
    original = gitOutput(*repo, {"show", "HEAD:" + file});
    bool more = false;
    // modified stays empty when the file cannot be read or exceeds kStudioFileLimit.
    if (auto text = platform::readFilePrefix(*path, kStudioFileLimit, more); text && !more) modified = *text;
    language = languageOf(file);
  }
  core::writeJSON(r, core::jsonMap({{"diff", diff},
                                    {"file", file},
                                    {"language", language},
                                    {"modified", modified},
                                    {"original", original}}));
}

void gitChangedHandler(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  auto repo = queryRepo(r);
  if (!repo) return;
  auto files = changedFiles(gitOutput(*repo, {"status", "--porcelain"}));
  core::writeJSON(r, core::jsonMap({{"files", changesJson(files)}, {"repo", repoName(r.query("repo"))}}));
}

void gitCommitHandler(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  std::string repoGiven, message;
  // A body that is not a JSON object leaves repo and message empty; the empty repo then takes
  // repoFolder's fallback.
  if (auto body = core::parseJSON(r.body()); body && body->is_object()) {
    repoGiven = core::jsonString(*body, "repo");
    message = core::jsonString(*body, "message");
  }
  auto repo = repoFolder(repoGiven);
  if (!repo) return refuse(r, repo.error());
  // "-A" stages every change in the repository, deletions included.
  gitOutput(*repo, {"add", "-A"});
  // When git refuses the commit its output is empty, and the push below still runs.
  std::string commit = gitOutput(*repo, {"commit", "-m", message});
  std::string push = gitOutput(*repo, {"push", "origin", "main"});
  // ok is true whatever git did; the commit and push texts, empty when a step failed, are the only
  // signs of the outcome.
  core::writeJSON(r, core::jsonMap({{"commit", commit}, {"ok", true}, {"push", push}}));
}

}  // namespace studio
