#include "platform/windows_command_line.h"

#include <cctype>

namespace platform {

std::string quoteWindowsArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a double quote are doubled, and one more escapes it.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, so that they do not escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) line += (i > 0 ? " " : "") + quoteWindowsArg(args[i]);
  return line;
}

bool isBatchFile(const std::string& path) {
  std::string name = path.substr(path.find_last_of("/\\:") + 1);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  size_t dot = name.rfind('.');
  // A name that starts with its only dot (".bat") has no extension.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".bat" || ext == ".cmd";
}

std::expected<std::string, std::string> batchCommandLine(const std::string& path,
                                                         const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i].find_first_of("%!^&|<>\"()\r\n") != std::string::npos)
      return std::unexpected("exec: \"" + args[0] + "\": batch file argument with special characters: " + args[i]);
  // cmd.exe takes what follows /c in one pair of quotes, which it removes.
  std::string line = "cmd.exe /d /c \"" + quoteWindowsArg(path);
  for (size_t i = 1; i < args.size(); ++i) line += ' ' + quoteWindowsArg(args[i]);
  return line + '"';
}

}  // namespace platform
