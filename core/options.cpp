/*
 * Parses command-line flags into Options, one argument at a time, stopping at the first non-option
 * or at "--". Each flag may carry one or two leading dashes and an optional "=value"; help and
 * every error return at once, with the options read so far left in the result.
 */
#include "core/options.h"

#include <charconv>

#include "core/text.h"

namespace core {

namespace {

bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

bool parseInt(const std::string& s, int& out) {
  std::string_view v = s;
  // from_chars does not accept a leading '+', so it is dropped here: "+80" reads as 80, while
  // "80x", "" and out-of-range values fail because the whole text must be consumed.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& args) {
  ParseResult res;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters and also ends the options.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(dashes);
    // Example: "---x" leaves "-x" and "-=1" leaves "=1"; both are refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      res.kind = ParseResult::Error;
      res.message = "bad flag syntax: " + a;
      return res;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      res.kind = ParseResult::Help;
      return res;
    }
    if (name == "no-save-audio" || name == "subprocess") {
      bool b = true;
      // A boolean never takes the next argument: "-subprocess false" sets true, and "false" then
      // ends the options.
      if (hasValue && !parseBool(value, b)) {
        res.kind = ParseResult::Error;
        res.message = "invalid boolean value " + goQuote(value) + " for -" + name + ": parse error";
        return res;
      }
      (name == "subprocess" ? res.options.subprocess : res.options.noSaveAudio) = b;
      continue;
    }
    if (name == "port") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          res.kind = ParseResult::Error;
          res.message = "flag needs an argument: -" + name;
          return res;
        }
        // The next argument is taken even when it starts with a dash, so "-port -subprocess" fails
        // as an invalid port value.
        value = args[++i];
      }
      if (!parseInt(value, res.options.port)) {
        res.kind = ParseResult::Error;
        res.message = "invalid value " + goQuote(value) + " for flag -" + name + ": parse error";
        return res;
      }
      continue;
    }
    res.kind = ParseResult::Error;
    res.message = "flag provided but not defined: -" + name;
    return res;
  }
  return res;
}

std::string usageText(const std::string& programName) {
  // The text is fixed and does not read Options, so a changed default must be changed here as
  // well.
  return "Usage of " + programName + ":\n"
         "  -no-save-audio\n"
         "    \tDefault to NOT saving raw .wav chunks (toggleable in UI) (default true)\n"
         "  -port int\n"
         "    \tLocal HTTP port (default 3064)\n"
         "  -subprocess\n"
         "    \tRun as Swift-managed subprocess: print READY to stdout, skip browser open\n";
}

}  // namespace core
