// The workstation bootstrap that runs at every start, before the server: the
// shared command-line assistant tool (the "bot" repository of the team
// folder, its shell set-up and the assistant it relies on), then the team's
// IDE from the release bucket. Every failure is printed and skipped.
#pragma once

#include <string>

namespace tools {

// The assistant tool set-up.
void ensureVantorell();

// The IDE set-up.
void ensureMorvaIDE();

// Texts and names of the set-ups, per platform.
std::string powershellProfileText();
std::string bashAddition();
// The archive path under the release bucket base URL.
std::string ideArchivePath(const std::string& os, const std::string& arch);
// The Windows shortcut script.
std::string shortcutScript(const std::string& desktop, const std::string& program, const std::string& teamFolder);
// The Linux desktop entry that starts the IDE in the team folder.
std::string desktopEntry(const std::string& program, const std::string& teamFolder);

}  // namespace tools
