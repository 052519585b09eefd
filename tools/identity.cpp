/*
 * Builds the identity reply from three parts, all computed from the process's working folder. The
 * first is the persona documents found under a docs/ai folder. The second is this machine's name,
 * user, repository and platform. The third is the local API plus the command-line tools found on
 * the search path. identityHandler reads the working folder once and passes it to each builder. It
 * then logs a one-line summary and writes {ok, who, where, tools}. Each request probes the file
 * system and runs version commands afresh, since nothing here is cached between requests.
 */
#include "tools/identity.h"

#include <array>
#include <filesystem>

#include "core/commands.h"
#include "core/console.h"
#include "core/identity.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace tools {

namespace {

// personaObject drops each name's last three characters (".md") to form its key, so every entry
// here must keep that three-character suffix.
constexpr std::array<const char*, 5> kPersonaFiles = {"SOUL.md", "company.md", "handoff.md", "siblings.md",
                                                      "urls.md"};

// More than this from a "--version" run is no version text.
constexpr size_t kMaxVersionOutput = 64 * 1024;

// Tools reported by their version text, and by where they were found.
constexpr std::array<const char*, 8> kToolList = {"git", "node", "npm", "aws", "claude", "go", "ffmpeg", "docker"};
// Only these four names from kToolList are run with "--version". Every other listed tool is
// reported by its found path, so adding a tool to kToolList alone never runs it.
bool reportsVersion(const std::string& name) {
  return name == "git" || name == "node" || name == "npm" || name == "claude";
}

// Returns an empty string when the current folder cannot be read. Callers treat empty as no
// working folder and skip their folder-based lookups.
std::string workingDir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// The host-name table applied afresh; the start-up name when no row matches.
std::string currentMachine(const core::Tool& tool) {
  // A mapped name equal to the lower-cased raw host name means no table row renamed it, so the
  // name recorded at start-up (tool.machine) is kept; otherwise the mapped name wins.
  std::string canonical = core::hostname();
  return canonical == core::toLower(platform::hostName()) ? tool.machine : canonical;
}

// A tool that never ends, or never stops writing, is stopped (with whatever
// it started) and counts as failed.
std::string versionOf(const std::string& path) {
  // Only standard error and the output cap are changed from the caller's options. A tool that
  // prints its version to standard error therefore yields an empty string.
  platform::CommandOptions opts = core::callerCommandOptions();
  opts.stderrMode = platform::StderrMode::discard;
  opts.maxOutput = kMaxVersionOutput;
  auto run = platform::runCommand({path, "--version"}, opts);
  // Every failure gives an empty string, which toolsObject still stores under the tool's name. A
  // found tool whose version run fails therefore appears with an empty value rather than being
  // left out.
  if (!run || run->exitCode != 0 || run->outputCut || run->timedOut) return {};
  return core::trim(run->output);
}

}  // namespace

std::string detectRepoFromCwd(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  size_t start = 0;
  bool found = false;
  // Example with the marker folder written as M: "C:\x\M\app\src" becomes "C:/x/M/app/src" and
  // yields "app". "/a/M/" yields the empty element after the trailing slash. "/a/M" ends at npos
  // and yields empty.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string elem = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // This test comes before the name test, so only the first M counts: the element right after it
    // is returned even if it is also named M.
    if (found) return elem;
    if (elem == "morva-ltd") found = true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return {};
}

// Candidates are tried in order: home/M, home/Documents/M, the working folder's parent, then the
// working folder itself. The first whose docs/ai holds a SOUL.md that is not a directory wins.
std::string personaDir(const std::string& home, const std::string& cwd) {
  std::vector<fs::path> candidates = {fs::path(home) / "morva-ltd", fs::path(home) / "Documents" / "morva-ltd"};
  if (!cwd.empty()) {
    candidates.push_back(fs::path(cwd).parent_path());
    candidates.push_back(fs::path(cwd));
  }
  for (const auto& base : candidates) {
    fs::path dir = base / "docs" / "ai";
    std::error_code ec;
    auto st = fs::status(dir / "SOUL.md", ec);
    // A status error or a missing file skips the candidate instead of failing the request.
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return dir.string();
  }
  return {};
}

core::Json personaObject(const std::string& home, const std::string& cwd) {
  core::Json who = core::Json::object();
  std::string dir = personaDir(home, cwd);
  if (dir.empty()) return who;
  // Missing or unreadable files are skipped, so the object holds only the documents present. An
  // empty object means no folder was found or none of its files could be read.
  for (const char* file : kPersonaFiles) {
    auto text = platform::readFile((fs::path(dir) / file).string());
    if (!text) continue;
    std::string key = file;
    who[key.substr(0, key.size() - 3)] = *text;
  }
  return core::sortedKeys(who);
}

core::Json locationObject(const core::Tool& tool, const std::string& cwd) {
  return core::jsonMap({
      {"machine", currentMachine(tool)},
      {"hostname", platform::hostName()},
      {"user", tool.user},
      {"repo", detectRepoFromCwd(cwd)},
      {"cwd", cwd},
      {"os", platform::osName() + "/" + platform::archName()},
  });
}

// Each failure yields the empty array: no working folder, no file, invalid JSON, a non-object
// root, or an "mcpServers" value that is not an object. Only entry names are returned, never their
// settings.
core::Json mcpServers(const std::string& cwd) {
  core::Json names = core::Json::array();
  if (cwd.empty()) return names;
  auto text = platform::readFile((fs::path(cwd) / ".mcp.json").string());
  if (!text) return names;
  auto v = core::parseJSON(*text);
  if (v && v->is_object() && v->contains("mcpServers") && (*v)["mcpServers"].is_object())
    for (const auto& [name, _] : (*v)["mcpServers"].items()) names.push_back(name);
  return names;
}

std::string unitySnapshot(const std::string& cwd) {
  if (cwd.empty()) return {};
  fs::path snapshot = fs::path(cwd) / ".game-cli" / "snapshot.json";
  std::error_code ec;
  // On a status error the returned status is unknown and exists() is false, so an unreadable path
  // counts as absent. A directory with that name still counts as present.
  return fs::exists(fs::status(snapshot, ec)) ? snapshot.string() : std::string();
}

core::Json toolsObject(const std::string& cwd) {
  core::Json endpoints = core::jsonMap({
      {"vision", "POST /screenshots/describe?window="},
      {"screenshot", "POST /screenshots/single?window="},
      {"identity", "GET /identity"},
      {"health", "GET /health"},
      {"doctor", "GET /doctor"},
      {"upload", "POST /upload (multipart file \xE2\x86\x92 S3 URL)"},
      {"sessions", "GET /sessions"},
  });
  core::Json teamTool = core::jsonMap({
      {"url", "http://localhost:3064"},
      {"version", core::kVersion},
      {"endpoints", endpoints},
  });

  core::Json clis = core::Json::object();
  // Tools not on the search path are left out. Found ones map to their version text or to their
  // path, as reportsVersion decides.
  for (const char* name : kToolList) {
    std::string path = platform::lookPath(name);
    if (path.empty()) continue;
    clis[name] = reportsVersion(name) ? versionOf(path) : path;
  }

  core::Json out = core::jsonMap({
      {"team_tool", teamTool},
      {"mcp_servers", mcpServers(cwd)},
      {"clis", core::sortedKeys(clis)},
  });
  // The key is added only when the snapshot file exists, so a missing key, not an empty value,
  // means no snapshot.
  if (std::string snapshot = unitySnapshot(cwd); !snapshot.empty()) out["unity_snapshot"] = snapshot;
  return core::sortedKeys(out);
}

void identityHandler(core::Tool& tool, core::Request& r) {
  // The working folder is read once so all three parts describe the same folder. The summary line
  // reuses the machine name already computed for the reply.
  const std::string cwd = workingDir();
  core::Json who = personaObject(core::homeDir(), cwd);
  core::Json where = locationObject(tool, cwd);
  core::Json tools = toolsObject(cwd);
  core::sayOut(core::strf("  [identity] %s@%s repo=%s", tool.user.c_str(), core::jsonString(where, "machine").c_str(),
                          core::jsonString(where, "repo").c_str()));
  core::writeJSON(r, core::jsonMap({{"ok", true}, {"who", who}, {"where", where}, {"tools", tools}}));
}

}  // namespace tools
