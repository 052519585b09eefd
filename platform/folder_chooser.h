// The desktop's folder chooser: asks the user to pick a folder.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace platform {

// Shows a folder chooser with `prompt` and returns what it printed (the
// chosen folder, possibly with a trailing line feed or slash). Fails when the
// user cancelled or when this desktop has no chooser program.
std::expected<std::string, std::string> chooseFolder(const std::string& prompt);

// The command lines behind chooseFolder, built for every platform so that they
// can be checked everywhere.
inline std::vector<std::string> osascriptFolderChooserArgs(const std::string& prompt) {
  return {"osascript", "-e",
          "set theFolder to choose folder with prompt \"" + prompt + "\"\nreturn POSIX path of theFolder"};
}
inline std::vector<std::string> zenityFolderChooserArgs(const std::string& prompt) {
  return {"zenity", "--file-selection", "--directory", "--title=" + prompt};
}

// The chooser of a system (osName()'s style): macOS has the script runner's;
// Windows normally lacks it, so there the chooser fails (the callers answer
// "cancelled") and the folder is set in the configuration file instead; other
// desktops use zenity when it is installed.
inline std::vector<std::string> folderChooserArgs(const std::string& os, const std::string& prompt) {
  return os == "darwin" || os == "windows" ? osascriptFolderChooserArgs(prompt) : zenityFolderChooserArgs(prompt);
}

}  // namespace platform
