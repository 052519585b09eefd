// The agent launcher: the agent configuration ("agents.json" in the store
// folder) with its default, repository discovery, and the launch endpoints
// that open the coding assistant (or another team tool) in a new terminal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/server.h"
#include "core/tool.h"

namespace tools {

struct RepoPaths {
  std::string game;  // the "duskmere" repository folder
  std::string docs;  // the "docs" repository folder
};

// Team folders to look in, in order: "morva-ltd" in the home folder and in
// its "code", "repos" and "projects" folders, then (Windows) on the drives C:, D:, E:.
std::vector<std::string> teamFolderCandidates(const std::string& home, bool windows);

// The first candidate holding each repository folder (else the first
// candidate's); prints the "Repos:" line.
RepoPaths discoverRepoPaths();

// The default configuration text: five agents, all "continue".
std::string defaultAgentsConfig(const RepoPaths& repos);

// The assistant command for an agent's mode.
std::string assistantCommand(const std::string& mode);

// Text for bash -c: `text` as one single-quoted word.
std::string shellQuote(const std::string& text);

// Windows command lines: the terminal tab, and the plain PowerShell window
// that replaces it when "wt" cannot be started (folder in Windows form).
std::vector<std::string> windowsTerminalArgs(const std::string& name, const std::string& folder,
                                             const std::string& command);
std::vector<std::string> powershellWindowArgs(const std::string& folder, const std::string& command);
std::string windowsFolder(const std::string& repo);

// Linux command line: `terminal` (x-terminal-emulator or xterm) titled
// `title` running `script` in bash; the shell stays open afterwards.
std::vector<std::string> terminalArgs(const std::string& terminal, const std::string& title,
                                      const std::string& script);
// The bash text that starts the assistant in `folder`.
std::string agentScript(const std::string& folder, const std::string& command);

// The launch bar's commands; nullopt for a value that is not one of them.
std::optional<std::vector<std::string>> windowsLaunchCommand(const std::string& cmd);
std::optional<std::vector<std::string>> linuxLaunchCommand(const std::string& cmd, const std::string& terminal);

// The remote-shell machines of the launch bar.
const std::vector<std::string>& teamMachines();

// "/agents/config", "/agents/launch" and "/launch".
void registerAgentRoutes(core::Router& router, core::Tool& tool);

}  // namespace tools
