/*
 * Works out who and where this workstation is and finds the hub token. The folders, machine name
 * and user name come from, in order, environment variables, config files and commands. giteaToken
 * searches environment variables and config files once under a mutex and caches the result,
 * including an empty one, until resetGiteaTokenCache. readToken does a similar but unchecked and
 * uncached search over more paths. setConfigKey and readConfigKey read and write single string
 * keys of the JSON config files that these searches read.
 */
#include "core/identity.h"

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/console.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace core {

namespace {

// A host name containing either substring maps to the row's canonical name.
struct HostRow {
  const char* first;
  const char* second;
  const char* canonical;
};

// The studio's machines: a substring of the host name (a machine or the name
// of the person who sits at it) gives the machine's canonical name.
constexpr std::array<HostRow, 4> kHostTable{{
    {"forge", "ilka", "forge"},
    {"tomas", "anvil", "anvil"},
    {"kiln", "maren", "kiln"},
    {"vault", "server", "vault"},
}};

const std::string kBOM = "\xEF\xBB\xBF";

// The first part is taken as the path's start and later parts are joined with the platform
// separator; an empty list gives an empty string.
std::string joinPath(std::initializer_list<std::string> parts) {
  fs::path p;
  bool first = true;
  for (const auto& part : parts) {
    if (first) p = part;
    else p /= part;
    first = false;
  }
  return p.string();
}

// A JSON object whose values are all strings, as the token readers need.
std::optional<Json> parseStringObject(std::string text, std::string* error) {
  // A leading kBOM is removed before parsing, so such files still parse here.
  if (startsWith(text, kBOM)) text.erase(0, kBOM.size());
  auto v = parseJSON(text, error);
  if (!v) return std::nullopt;
  if (!v->is_object()) {
    if (error) *error = "json: cannot unmarshal " + std::string(v->type_name()) + " into map of strings";
    return std::nullopt;
  }
  // Every value must be a string; a single number or object fails the whole file with an error
  // naming its type.
  for (auto it = v->begin(); it != v->end(); ++it)
    if (!it->is_string()) {
      if (error) *error = "json: cannot unmarshal " + std::string(it->type_name()) + " into map value of type string";
      return std::nullopt;
    }
  return v;
}

// The keys are tried in this order and the first non-empty value wins.
constexpr std::array<const char*, 3> kTokenKeys{"gitea_token", "token", "api_token"};

// The folder of per-user configuration: the local application data folder
// on Windows, the XDG configuration folder elsewhere.
std::string localAppData() {
  // LOCALAPPDATA is used whenever it is set, on any system.
  std::string v = platform::getEnv("LOCALAPPDATA");
  if (!v.empty()) return v;
  if (platform::osName() == "windows") return joinPath({homeDir(), "AppData", "Local"});
  if (auto xdg = platform::getEnv("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  return joinPath({homeDir(), ".config"});
}

// gTokenMu guards gToken. An empty optional means no search has run yet; an empty string means a
// search found nothing. That empty result is kept until resetGiteaTokenCache.
std::mutex gTokenMu;
std::optional<std::string> gToken;

}  // namespace

std::string homeDir() { return platform::homeDir(); }

// APPDATA comes first, then XDG_CONFIG_HOME, then ~/.config; each gets the same folder name added.
std::string storeDir() {
  if (auto v = platform::getEnv("APPDATA"); !v.empty()) return joinPath({v, "morva-transcribe"});
  if (auto v = platform::getEnv("XDG_CONFIG_HOME"); !v.empty()) return joinPath({v, "morva-transcribe"});
  return joinPath({homeDir(), ".config", "morva-transcribe"});
}

std::string hostname() {
  // Rows are tried in table order and within a row the first substring before the second. The
  // first hit wins; a name matching no row is returned lower-cased.
  std::string h = toLower(platform::hostName());
  for (const auto& row : kHostTable) {
    if (h.find(row.first) != std::string::npos) return row.canonical;
    if (h.find(row.second) != std::string::npos) return row.canonical;
  }
  return h;
}

// Only a space or tab ends the word. For example, "  Night Owl" gives "night".
std::string firstWord(const std::string& text) {
  std::string s = trim(toLower(text));
  size_t cut = s.find_first_of(" \t");
  return cut == std::string::npos ? s : s.substr(0, cut);
}

// The order is the user variable, then the two config files, then git's user.name, then USER or
// USERNAME, and finally the machine name.
std::string detectUser() {
  if (auto v = platform::getEnv("MORVA_USER"); !v.empty()) return firstWord(v);

  for (const auto& path : {joinPath({homeDir(), "AppData", "Local", "morva-team-tool", "config.json"}),
                           joinPath({homeDir(), ".config", "morva-team-tool", "config.json"})}) {
    auto text = platform::readFile(path);
    if (!text || startsWith(*text, kBOM)) continue;  // a byte-order mark does not parse here
    auto v = parseJSON(*text);
    if (!v || !v->is_object()) continue;
    // A present "user_name" or "user" that is not a string skips the whole file.
    bool ok = true;
    for (const char* key : {"user_name", "user"})
      if (v->contains(key) && !(*v)[key].is_string()) ok = false;
    if (!ok) continue;
    std::string name = jsonString(*v, "user_name");
    if (name.empty()) name = jsonString(*v, "user");
    if (!name.empty()) return firstWord(name);
  }

  // Output is used only when git exits with 0 and prints something beyond blanks.
  if (auto r = platform::runCommand({"git", "config", "user.name"}, {.stderrMode = platform::StderrMode::inherit}); r && r->exitCode == 0) {
    std::string out = trim(r->output);
    if (!out.empty()) return firstWord(out);
  }

  for (const char* var : {"USER", "USERNAME"})
    if (auto v = platform::getEnv(var); !v.empty()) return firstWord(v);

  return hostname();
}

std::string readToken() {
  for (const char* var : {"MORVA_TOKEN", "GITEA_TOKEN"})
    if (auto v = platform::getEnv(var); !v.empty()) return v;

  for (const auto& path : {joinPath({homeDir(), "Library", "Application Support", "morva-team-tool", "config.json"}),
                           joinPath({homeDir(), "AppData", "Local", "morva-team-tool", "config.json"}),
                           joinPath({homeDir(), ".config", "morva-team-tool", "config.json"})}) {
    auto text = platform::readFile(path);
    if (!text) continue;
    // Unlike detectUser, a file with kBOM is accepted here, but any non-string value skips the
    // file.
    auto obj = parseStringObject(*text, nullptr);
    if (!obj) continue;
    for (const char* key : kTokenKeys)
      if (auto v = jsonString(*obj, key); !v.empty()) return v;
  }
  return {};
}

std::string hubTokenHelp() {
  return "no hub token: voiced chunks wait on disk until one is set. Set it in the Studio's token box, or put it in " +
         userConfigPath() + " as {\"token\": \"...\"} or set MORVA_TOKEN, then restart";
}

bool isValidTokenFormat(const std::string& token) {
  // For example, a 25-character value containing "ChangeMe" is rejected, because the placeholder
  // check ignores case.
  if (token.size() < 20) return false;
  std::string lower = toLower(token);
  for (const char* bad : {"env_set", "your_token", "placeholder", "changeme", "test_token"})
    if (lower.find(bad) != std::string::npos) return false;
  return true;
}

std::string giteaToken() {
  std::lock_guard lock(gTokenMu);  // one search at a time; the others wait for its result
  if (gToken) return *gToken;

  for (const char* var : {"MORVA_TOKEN", "GITEA_TOKEN"}) {
    // A set but invalid variable is passed over and the search goes on to the next source.
    if (auto v = platform::getEnv(var); !v.empty() && isValidTokenFormat(v)) {
      gToken = v;
      return *gToken;
    }
  }

  // Only localAppData's folder is searched, in two subfolders, and each step is logged to the
  // console.
  std::string base = localAppData();
  for (const auto& path : {joinPath({base, "morva-team-tool", "config.json"}), joinPath({base, "morva-cli", "config.json"})}) {
    sayOut("[giteaToken] trying " + path);
    auto text = platform::readFile(path);
    if (!text) {
      sayErr("[giteaToken] read error: " + text.error());
      continue;
    }
    std::string error;
    auto obj = parseStringObject(*text, &error);
    if (!obj) {
      sayErr("[giteaToken] unmarshal error: " + error);
      continue;
    }
    for (const char* key : kTokenKeys) {
      std::string v = jsonString(*obj, key);
      if (!v.empty() && isValidTokenFormat(v)) {
        sayOut("[giteaToken] found in " + path + " key " + key);
        gToken = v;
        return *gToken;
      }
    }
    sayOut("[giteaToken] no matching key in " + path);
  }
  sayOut("[giteaToken] no token found");
  // Caching the empty result keeps failed searches from repeating on each call until a reset.
  gToken = std::string();
  return *gToken;
}

void resetGiteaTokenCache() {
  std::lock_guard lock(gTokenMu);
  gToken.reset();
}

std::string userConfigPath() { return joinPath({localAppData(), "morva-team-tool", "config.json"}); }
std::string storeConfigPath() { return joinPath({storeDir(), "config.json"}); }

std::expected<void, std::string> setConfigKey(const std::string& path, const std::string& key,
                                              const std::string& value, unsigned mode) {
  Json obj = Json::object();
  // A file that cannot be read is treated as absent, and writing starts from an empty object.
  if (auto text = platform::readFile(path)) {
    std::string body = *text;
    if (startsWith(body, kBOM)) body.erase(0, kBOM.size());
    auto parsed = parseJSON(body);
    if (!parsed || !parsed->is_object())
      return std::unexpected("config file " + path + " is not a JSON object; fix or remove it first");
    obj = *parsed;
  }
  obj[key] = value;
  std::error_code ec;
  // A failure to create the folder is not reported here; the atomic write then returns its own
  // error.
  fs::create_directories(fs::path(path).parent_path(), ec);
  // Keys are written sorted and indented, so the file's key order does not depend on the order of
  // edits.
  return platform::writeFileAtomic(path, toJSONIndent(sortedKeys(obj)), mode);
}

std::string readConfigKey(const std::string& path, const std::string& key) {
  auto text = platform::readFile(path);
  // An unreadable or unparsable file gives an empty string, the same as a missing key.
  if (!text) return {};
  std::string body = *text;
  if (startsWith(body, kBOM)) body.erase(0, kBOM.size());
  auto parsed = parseJSON(body);
  if (!parsed) return {};
  return jsonString(*parsed, key);
}

}  // namespace core
