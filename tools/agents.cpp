/*
 * Serves the agent launcher's three routes. "/agents/config" returns agents.json from the tool's
 * store folder, and writes a default built from the repository folders it finds when the file is
 * missing. "/agents/launch" looks up a named agent in that file and opens the assistant in a new
 * terminal in the agent's repository. "/launch" maps a fixed launch-bar command to a Windows or
 * Linux command line. The command-line builders only return argument lists; every start goes
 * through startNoWait, and agent launches try a preferred terminal first, then a fallback.
 */
#include "tools/agents.h"

#include <filesystem>
#include <thread>

#include "core/console.h"
#include "core/identity.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace tools {

using core::Json;

namespace {

bool isWindows() { return platform::osName() == "windows"; }

std::string agentsPath(const core::Tool& tool) { return tool.store + "/agents.json"; }

// The configuration is a small hand-edited file; a far larger one is not read.
constexpr uintmax_t kAgentsFileLimit = 4u << 20;

// The limit is 4 << 20 = 4,194,304 bytes. If file_size fails, ec is set and the file counts as too
// large.
std::expected<std::string, std::string> readAgentsFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected("not a file");
  if (fs::file_size(path, ec) > kAgentsFileLimit || ec) return std::unexpected("too large");
  return platform::readFile(path);
}

bool isDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The first candidate where candidate/name is a folder wins; with none, the first candidate's path
// is returned even though it does not exist. Candidates must not be empty; teamFolderCandidates
// always gives at least four.
std::string firstWith(const std::vector<std::string>& candidates, const std::string& name) {
  for (const auto& c : candidates)
    if (isDir(c + "/" + name)) return c + "/" + name;
  return candidates.front() + "/" + name;
}

// Starts a program without waiting for it; the error when it cannot be started.
std::expected<void, std::string> startNoWait(const std::vector<std::string>& args) {
  auto proc = platform::startProcess(args);
  if (!proc) return std::unexpected(proc.error());
  // The process object moves into a detached thread that waits for it, so the caller returns at
  // once and the process is still waited on. Only a failure to start is reported, never the exit
  // status.
  std::thread([p = std::move(*proc)]() mutable { p->wait(); }).detach();
  return {};
}

// The terminal program of this desktop: the system's choice, else xterm.
std::string terminalProgram() {
  // An empty lookPath result means x-terminal-emulator is not on PATH.
  return platform::lookPath("x-terminal-emulator").empty() ? "xterm" : "x-terminal-emulator";
}

void launchAgent(const std::string& name, const std::string& repo, const std::string& command) {
  if (isWindows()) {
    const std::string folder = windowsFolder(repo);
    // When "wt" cannot be started, a plain PowerShell window opens in the same folder; a failure
    // of that fallback is ignored.
    if (!startNoWait(windowsTerminalArgs(name, folder, command))) (void)startNoWait(powershellWindowArgs(folder, command));
    return;
  }
  const std::string script = agentScript(repo, command);
  // Both terminals are tried in turn here, whatever terminalProgram would pick, and both get the
  // same script.
  if (!startNoWait(terminalArgs("x-terminal-emulator", name, script))) (void)startNoWait(terminalArgs("xterm", name, script));
}

// The PATH addition that makes the shared assistant tool reachable in a
// non-interactive bash (the one the bootstrap adds to ".bashrc").
const char* kToolPath = "export PATH=\"$HOME/morva-ltd/bot/cli/vantorell:$PATH\"; ";

}  // namespace

// The order matters because firstWith takes the first match, so the home-folder locations win over
// the Windows drive roots.
std::vector<std::string> teamFolderCandidates(const std::string& home, bool windows) {
  std::vector<std::string> out = {home + "/morva-ltd", home + "/code/morva-ltd", home + "/repos/morva-ltd",
                                  home + "/projects/morva-ltd"};
  if (windows)
    for (const char* drive : {"C:\\", "D:\\", "E:\\"}) out.push_back(std::string(drive) + "morva-ltd");
  return out;
}

RepoPaths discoverRepoPaths() {
  auto candidates = teamFolderCandidates(core::homeDir(), isWindows());
  // Each repository is looked up on its own. For example, if only ~/code/morva-ltd/duskmere
  // exists, game is that folder and docs falls back to ~/morva-ltd/docs.
  RepoPaths r{firstWith(candidates, "duskmere"), firstWith(candidates, "docs")};
  core::sayOut(core::strf("Repos:    duskmere=%s  docs=%s", r.game.c_str(), r.docs.c_str()));
  return r;
}

std::string defaultAgentsConfig(const RepoPaths& repos) {
  struct Agent {
    const char* name;
    const char* icon;
    const char* description;
    bool docs;
  };
  // The docs flag picks the repository: only "Docs" uses the docs folder, and the rest use the
  // game folder.
  static constexpr Agent kAgents[] = {
      {"Gameplay", "\xF0\x9F\x8E\xAE", "Gameplay systems, player controls and game rules", false},
      {"Engine", "\xE2\x9A\x99\xEF\xB8\x8F", "Rendering, physics and engine performance", false},
      {"Levels", "\xF0\x9F\x97\xBA\xEF\xB8\x8F", "Level scripting, encounters and world content", false},
      {"Docs", "\xF0\x9F\x93\x9A", "Design documents, wiki pages and release notes", true},
      {"Build & QA", "\xF0\x9F\xA7\xAA", "Build pipeline, tests and bug triage", false},
  };
  Json agents = Json::array();
  for (const auto& a : kAgents) {
    Json o = Json::object();
    o["name"] = a.name;
    o["icon"] = a.icon;
    o["repo"] = a.docs ? repos.docs : repos.game;
    o["description"] = a.description;
    // assistantCommand turns "continue" into "claude --continue".
    o["mode"] = "continue";
    agents.push_back(std::move(o));
  }
  Json root = Json::object();
  root["agents"] = std::move(agents);
  return core::toJSONIndent(root) + "\n";
}

// Any other mode, including an empty one, gives plain "claude".
std::string assistantCommand(const std::string& mode) { return mode == "continue" ? "claude --continue" : "claude"; }

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Each quote closes the quoted text, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Only forward slashes change, so "C:/team/docs" becomes "C:\team\docs"; backslashes and drive
// letters stay as they are.
std::string windowsFolder(const std::string& repo) {
  std::string f = repo;
  for (char& c : f)
    if (c == '/') c = '\\';
  return f;
}

std::vector<std::string> windowsTerminalArgs(const std::string& name, const std::string& folder,
                                             const std::string& command) {
  return {"wt", "-w", "0", "new-tab", "--title", name, "--startingDirectory", folder, "powershell", "-NoExit",
          "-Command", command};
}

std::vector<std::string> powershellWindowArgs(const std::string& folder, const std::string& command) {
  std::string quoted;
  for (char c : folder) {
    quoted += c;
    // Inside PowerShell single quotes a quote is doubled, so O'Brien becomes 'O''Brien'. The
    // command itself is appended unquoted after "; ".
    if (c == '\'') quoted += '\'';
  }
  return {"powershell", "-NoExit", "-Command", "cd '" + quoted + "'; " + command};
}

std::vector<std::string> terminalArgs(const std::string& terminal, const std::string& title,
                                      const std::string& script) {
  // The trailing "exec bash" replaces the finished script with an interactive bash, which keeps
  // the window open.
  return {terminal, "-T", title, "-e", "bash", "-c", script + "; exec bash"};
}

std::string agentScript(const std::string& folder, const std::string& command) {
  // "--" stops cd from reading a folder that starts with '-' as an option, and the command runs
  // only if cd succeeds.
  return "cd -- " + shellQuote(folder) + " && " + command;
}

const std::vector<std::string>& teamMachines() {
  static const std::vector<std::string> kMachines = {"forge", "kiln", "anvil"};
  return kMachines;
}

// Only exact names match, such as "ssh-kiln". Each command goes through "cmd /c start" so it opens
// apart from this program.
std::optional<std::vector<std::string>> windowsLaunchCommand(const std::string& cmd) {
  if (cmd == "vt" || cmd == "vantorell")
    return std::vector<std::string>{"cmd", "/c", "start", "powershell", "-NoExit", "-Command", cmd};
  if (cmd == "cursor") return std::vector<std::string>{"cmd", "/c", "start", "cursor", "."};
  if (cmd == "terminal") return std::vector<std::string>{"cmd", "/c", "start", "powershell"};
  for (const auto& m : teamMachines())
    if (cmd == "ssh-" + m)
      return std::vector<std::string>{"cmd", "/c", "start", "powershell", "-NoExit", "-Command", "ssh " + m};
  return std::nullopt;
}

std::optional<std::vector<std::string>> linuxLaunchCommand(const std::string& cmd, const std::string& terminal) {
  // Here cmd is one of two literal words, so it needs no quoting after the PATH prefix. A machine
  // name is still shell-quoted.
  if (cmd == "vt" || cmd == "vantorell") return terminalArgs(terminal, cmd, kToolPath + cmd);
  if (cmd == "cursor") return std::vector<std::string>{"cursor", "."};
  if (cmd == "terminal") return std::vector<std::string>{terminal};
  for (const auto& m : teamMachines())
    if (cmd == "ssh-" + m) return terminalArgs(terminal, "ssh " + m, "ssh " + shellQuote(m));
  return std::nullopt;
}

void registerAgentRoutes(core::Router& router, core::Tool& tool) {
  // Unlike the two launch routes, this one checks neither the request method nor the token.
  router.add("/agents/config", [&tool](core::Request& r) {
    const std::string path = agentsPath(tool);
    std::string text;
    if (auto existing = readAgentsFile(path)) {
      text = std::move(*existing);
    } else {
      // The default is served even when it cannot be written.
      text = defaultAgentsConfig(discoverRepoPaths());
      // Only a missing file gets the default: one that is there but cannot
      // be read (a folder, too large, no permission) is the user's and stays.
      std::error_code ec;
      // symlink_status makes a dangling link count as present, so the default never writes through
      // it.
      if (!fs::exists(fs::symlink_status(path, ec)))
        if (auto w = platform::writeFileAtomic(path, text, 0644); !w)
          core::sayErr("[agents] cannot write agents.json: " + w.error());
    }
    r.res.status = 200;
    r.res.set_content(text, "application/json");
  });

  router.add("/agents/launch", [&tool](core::Request& r) {
    if (!core::requirePost(r)) return;
    if (!core::requireToken(tool, r)) return;
    std::string name;
    // A body that is missing, malformed or not an object leaves name empty, which matches only an
    // agent whose name is empty.
    if (auto body = core::parseJSON(r.body()); body && body->is_object()) name = core::jsonString(*body, "agent");
    auto text = readAgentsFile(agentsPath(tool));
    if (!text) return core::writeJSON(r, core::errorJSON("no agents.json"));
    std::string repo, mode;
    bool found = false;
    if (auto cfg = core::parseJSON(*text); cfg && cfg->is_object()) {
      auto list = cfg->find("agents");
      if (list != cfg->end() && list->is_array())
        for (const auto& a : *list) {
          // Entries that are not objects or have no string name are skipped. The first entry with
          // the name wins, and any later duplicates are ignored.
          if (!a.is_object() || !a.contains("name") || !a["name"].is_string() || a["name"].get<std::string>() != name)
            continue;
          repo = core::jsonString(a, "repo");
          mode = core::jsonString(a, "mode");
          found = true;
          break;
        }
    }
    // An agent found with an empty repo is refused like an unknown one.
    if (!found || repo.empty()) return core::writeJSON(r, core::errorJSON("agent not found"));
    // A NUL cannot travel in a program argument: it would cut the text short.
    if (repo.find('\0') != std::string::npos || name.find('\0') != std::string::npos)
      return core::writeJSON(r, core::errorJSON("agent name or repo contains a NUL character"));
    // launchAgent returns nothing, so the reply says ok once an agent is found and its text passes
    // the NUL check.
    launchAgent(name, repo, assistantCommand(mode));
    core::sayOut(core::strf("[agents] launched %s in %s (mode=%s)", name.c_str(), repo.c_str(), mode.c_str()));
    Json reply = core::jsonMap({{"ok", true}, {"agent", name}, {"repo", repo}});
    core::writeJSON(r, reply);
  });

  router.add("/launch", [&tool](core::Request& r) {
    if (!core::requirePost(r)) return;
    if (!core::requireToken(tool, r)) return;
    const std::string cmd = r.query("cmd");
    // The terminal is looked up on each Linux request, so a newly installed x-terminal-emulator is
    // used without a restart.
    auto args = isWindows() ? windowsLaunchCommand(cmd) : linuxLaunchCommand(cmd, terminalProgram());
    // An unknown command and a failed start both reply ok false; only the error text tells them
    // apart.
    if (!args) return core::writeJSON(r, core::jsonMap({{"ok", false}, {"error", "unknown command"}}));
    if (auto started = startNoWait(*args); !started)
      return core::writeJSON(r, core::jsonMap({{"ok", false}, {"error", started.error()}}));
    core::writeJSON(r, core::jsonMap({{"ok", true}, {"cmd", cmd}}));
  });
}

}  // namespace tools
