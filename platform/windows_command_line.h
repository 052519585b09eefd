// Windows command lines, built as data so that every system compiles and
// tests them (the Windows process backend is their only runner). A Windows
// program receives one string and splits it itself; these follow the rules of
// CommandLineToArgvW and the C runtime, and keep cmd.exe's own rules away from
// a batch file's arguments.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace platform {

// One argument as the child's parser gives it back unchanged: as it is when
// it has no space, tab, line break or double quote (and is not empty);
// otherwise in double quotes, where backslashes are doubled only where they
// come before a double quote (an escaped one or the closing one).
std::string quoteWindowsArg(const std::string& arg);

// The arguments quoted one by one, separated by single spaces.
std::string windowsCommandLine(const std::vector<std::string>& args);

// Whether Windows runs `path` as a batch file (through cmd.exe): its name
// ends in .bat or .cmd, in any case, trailing dots and spaces aside (the
// system drops those when it opens the file).
bool isBatchFile(const std::string& path);

// The command line of cmd.exe that runs the batch file `path` with args[1..]
// (args[0] is the name the caller asked for, used in the error). cmd.exe
// expands variables and splits commands inside quotes as well, so an argument
// with any of % ! ^ & | < > " ( ) or a line break is refused.
std::expected<std::string, std::string> batchCommandLine(const std::string& path,
                                                         const std::vector<std::string>& args);

}  // namespace platform
