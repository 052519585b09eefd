// Command-line options in the style of single-dash long flags:
// "-port 4000", "-port=4000", "--port=4000", "-subprocess", "-no-save-audio=false".
#pragma once

#include <string>
#include <vector>

namespace core {

struct Options {
  int port = 3064;
  bool noSaveAudio = true;
  bool subprocess = false;
};

struct ParseResult {
  enum Kind { Ok, Help, Error } kind = Ok;
  Options options;
  std::string message;  // for Error: the line that explains it
};

// Parses the arguments after the program name.
ParseResult parseOptions(const std::vector<std::string>& args);

// The usage text: "Usage of NAME:" and every option with its help text.
std::string usageText(const std::string& programName);

}  // namespace core
