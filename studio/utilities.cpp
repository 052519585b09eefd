/*
 * Serves the studio's page, token setup, transcript and screenshot polling, image pastes, opening
 * files and the tool runner. The token handlers validate a pasted token's shape and save it to the
 * user's configuration before updating the environment and the tool. The file-facing handlers pass
 * each repository name and path through repoFolder, repoPath or repoWritePath before touching the
 * disk. They also cut command or file output to kToolOutputLimit with kTruncatedMark.
 */
#include "studio/utilities.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/commands.h"
#include "core/identity.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "studio/escape.h"
#include "studio/repos.h"

namespace fs = std::filesystem;

namespace studio {

using core::Json;

namespace {

const std::string kBOM = "\xEF\xBB\xBF";

// Converts the file clock to the system clock first, so the value counts milliseconds since the
// Unix epoch and can be compared with a client's "since".
int64_t unixMillis(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// The first key of a token configuration file whose value the token lookup
// accepts, or empty (also for a file that is not an object of texts).
std::string acceptedTokenKey(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return {};
  std::string body = *text;
  // A leading UTF-8 byte order mark would otherwise make the JSON parse fail.
  if (core::startsWith(body, kBOM)) body.erase(0, kBOM.size());
  auto v = core::parseJSON(body);
  if (!v || !v->is_object()) return {};
  // Any non-text value anywhere in the object rejects the whole file, not just that key.
  for (auto it = v->begin(); it != v->end(); ++it)
    if (!it->is_string()) return {};
  // Keys are tried in this order, so a file with both a valid "gitea_token" and a valid "token"
  // reports "gitea_token".
  for (const char* key : {"gitea_token", "token", "api_token"})
    if (core::isValidTokenFormat(core::jsonString(*v, key))) return key;
  return {};
}

// Why a token cannot be one, or empty when it can: 8 to 512 printable ASCII
// characters without spaces. Anything else is a paste gone wrong (a line
// break, a quote, half a word) that would only fail later, at the hub.
std::string tokenShapeError(const std::string& token) {
  constexpr size_t kMin = 8, kMax = 512;
  const bool printable = std::all_of(token.begin(), token.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // 0x21 to 0x7E excludes space, control characters and every byte of a non-ASCII character.
    return u >= 0x21 && u <= 0x7E;
  });
  if (token.size() < kMin || token.size() > kMax || !printable)
    return "not a token: a token is 8 to 512 letters, digits or punctuation marks, without spaces; "
           "copy it again from the token settings page";
  return {};
}

Json configFileJson(const std::string& path) {
  std::error_code ec;
  // An error while checking existence reports "exists" as false rather than failing the reply.
  return core::jsonMap({{"exists", fs::exists(path, ec)}, {"path", path}, {"token_key", acceptedTokenKey(path)}});
}

// At most `max` bytes of a file, and whether it held more.
std::expected<std::string, std::string> readPrefix(const std::string& path, size_t max, bool& more) {
  // Regular files only: a FIFO in a repository must not hold the request.
  return platform::readFilePrefix(path, max, more);
}

// Runs the command in the shell. A command whose output passes the output
// limit, or that runs past the time limit, is stopped together with
// everything it started.
std::string runBash(const std::string& dir, const std::string& command) {
  platform::CommandOptions opts = core::callerCommandOptions();
  opts.workDir = dir;
  opts.stderrMode = platform::StderrMode::merge;
  opts.maxOutput = kToolOutputLimit;
  auto res = platform::runCommand({"bash", "-c", command}, opts);
  // A failure to start is reported as text in the output, not as an HTTP error.
  if (!res) return limitOutput("\nError: " + res.error());
  // Output beyond the limit is already gone; the error text would follow it.
  if (res->outputCut) return res->output + kTruncatedMark;
  std::string out = std::move(res->output);
  // The stop note follows the captured output so the page shows what ran before the time limit.
  if (res->timedOut) return out + "\n" + core::stoppedNote();
  if (res->exitCode != 0) out += core::strf("\nError: exit status %d", res->exitCode);
  return limitOutput(std::move(out));
}

}  // namespace

// Keeps only the last four characters visible, e.g. "abcdefgh" becomes "****efgh"; four or fewer
// characters are all masked.
std::string maskToken(const std::string& token) {
  if (token.size() <= 4) return std::string(token.size(), '*');
  return std::string(token.size() - 4, '*') + token.substr(token.size() - 4);
}

// Reads an optional sign and then digits, stopping at the first other character: "+42abc" gives
// 42, "-7" gives -7, and "" or "x" gives 0.
int64_t leadingInteger(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (v > (INT64_MAX - d) / 10) return 0;  // out of range: as if no number
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

// The result can exceed the limit by the length of kTruncatedMark, since the mark is appended
// after cutting.
std::string limitOutput(std::string text) {
  if (text.size() <= kToolOutputLimit) return text;
  text.resize(kToolOutputLimit);
  return text + kTruncatedMark;
}

std::string fillStudioPage(std::string page, const std::string& sessionToken, bool hasGiteaToken) {
  static const std::string kToken = "TOKEN_PLACEHOLDER", kHas = "__HAS_GITEA_TOKEN__";
  // Only the first token marker is filled.
  if (auto at = page.find(kToken); at != std::string::npos) page.replace(at, kToken.size(), sessionToken);
  const std::string value = hasGiteaToken ? "true" : "false";
  // Every flag marker is replaced, and the search resumes after the inserted "true" or "false" so
  // the new text is not searched again.
  for (size_t at = page.find(kHas); at != std::string::npos; at = page.find(kHas, at + value.size()))
    page.replace(at, kHas.size(), value);
  return page;
}

std::string screenshotFolder(const std::string& store, const std::string& session) {
  std::string configured = core::readConfigKey((fs::path(store) / "config.json").string(), "screenshotPath");
  std::error_code ec;
  // A configured folder is used only while it exists, with the session as a subfolder; otherwise
  // shots live under the store's "chunks/<session>/screenshots".
  if (!configured.empty() && fs::exists(configured, ec)) return (fs::path(configured) / session).string();
  return (fs::path(store) / "chunks" / session / "screenshots").string();
}

// ---------------------------------------------------------------- endpoints

void studioPageHandler(core::Tool& tool, core::Request& r, const std::string& page) {
  r.res.status = 200;
  // The reply carries the session token filled in by fillStudioPage, so it is marked not to be
  // stored.
  r.res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
  r.res.set_content(fillStudioPage(page, tool.sessionToken, !core::giteaToken().empty()), "text/html; charset=utf-8");
}

void tokenHandler(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  // Any method other than POST only reports whether a token is set and where to create one.
  if (r.method() != "POST") {
    core::writeJSON(r, core::jsonMap({{"configured", !core::giteaToken().empty()},
                                      {"setup_url", core::gitBaseURL() + "/user/settings/applications"}}));
    return;
  }
  std::string token;
  if (auto body = core::parseJSON(r.body()); body && body->is_object()) token = core::jsonString(*body, "token");
  if (token.empty()) {
    core::writeJSON(r, core::jsonMap({{"error", "missing token"}, {"ok", false}}));
    return;
  }
  if (std::string why = tokenShapeError(token); !why.empty()) {
    core::writeJSON(r, core::jsonMap({{"error", why}, {"ok", false}}));
    return;
  }
  // The file keeps its other keys; one that is not a JSON object is left
  // alone and the answer says so, and nothing changes.
  if (auto saved = core::setConfigKey(core::userConfigPath(), "gitea_token", token, 0600); !saved) {
    core::writeJSON(r, core::jsonMap({{"error", saved.error()}, {"ok", false}}));
    return;
  }
  platform::setEnv("GITEA_TOKEN", token);
  tool.setToken(token);
  // The cache is cleared after the new token is in place, so the next lookup sees it.
  core::resetGiteaTokenCache();
  core::writeJSON(r, core::jsonMap({{"ok", true}}));
}

void tokenDebugHandler(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  // Clearing the cache makes the reported "giteaToken_result" reflect the files as they are now.
  core::resetGiteaTokenCache();
  // Two levels up from the user's configuration file is the folder that holds both programs'
  // configuration folders.
  fs::path base = fs::path(core::userConfigPath()).parent_path().parent_path();
  Json ours = configFileJson((base / "morva-team-tool" / "config.json").string());
  Json cli = configFileJson((base / "morva-cli" / "config.json").string());
  core::writeJSON(r, core::jsonMap({{"LOCALAPPDATA", platform::getEnv("LOCALAPPDATA")},
                                    {"UserHomeDir", core::homeDir()},
                                    {"giteaToken_result", maskToken(core::giteaToken())},
                                    {"morva-cli", cli},
                                    {"morva-team-tool", ours}}));
}

void transcriptsHandler(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  const int64_t since = leadingInteger(r.query("since"));
  Json rows = Json::array();
  for (const auto& t : tool.recording.liveTranscripts()) {
    // Only transcripts newer than the client's last seen ID are sent; a missing "since" gives 0.
    if (t.ID <= since) continue;
    rows.push_back(Json{{"id", t.ID},
                        {"text", t.Final.empty() ? t.Draft : t.Final},
                        {"state", t.State},
                        {"engine", t.Engine},
                        {"lang", t.Lang}});
  }
  // An empty result is sent as null rather than an empty array.
  core::writeJSON(r, Json{{"transcripts", rows.empty() ? Json(nullptr) : rows}});
}

void screenshotsHandler(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  std::string session;
  if (auto running = tool.recording.running()) session = running->id;
  Json rows = Json::array();
  // The session id becomes a path component, so only a plain name is accepted.
  if (!session.empty() && core::isPlainName(session)) {
    const int64_t since = leadingInteger(r.query("since"));
    struct Shot {
      std::string name, path;
      int64_t ms;
    };
    std::vector<Shot> shots;
    std::error_code ec;
    for (fs::directory_iterator it(screenshotFolder(tool.store, session), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      // The extension check ignores case, so ".PNG" counts too.
      if (!core::endsWith(core::toLower(name), ".png")) continue;
      std::error_code tec;
      auto mtime = it->last_write_time(tec);
      if (tec) continue;
      int64_t ms = unixMillis(mtime);
      // Shots must be strictly newer than "since", in Unix milliseconds.
      if (ms > since) shots.push_back({name, it->path().string(), ms});
    }
    // Sorted by name, and only the last three are sent; e.g. with five shots, first is 2 and
    // indices 2 to 4 are returned.
    std::sort(shots.begin(), shots.end(), [](const Shot& a, const Shot& b) { return a.name < b.name; });
    size_t first = shots.size() > 3 ? shots.size() - 3 : 0;
    for (size_t i = first; i < shots.size(); ++i)
      rows.push_back(Json{{"name", shots[i].name},
                          {"path", shots[i].path},
                          {"timestamp", shots[i].ms},
                          {"url", "/screenshots/file?path=" + queryEscape(shots[i].path)}});
  }
  core::writeJSON(r, Json{{"screenshots", rows.empty() ? Json(nullptr) : rows}});
}

void pasteImageHandler(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  if (!r.raw.is_multipart_form_data() || !r.reader) {
    core::writeJSON(r, core::errorJSON("request Content-Type isn't multipart/form-data"));
    return;
  }
  const fs::path folder = fs::path(tool.store) / "paste";
  std::error_code ec;
  fs::create_directories(folder, ec);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The name comes from the current time in milliseconds, so two pastes in the same millisecond
  // get the same name.
  const std::string path = (folder / core::strf("paste-%lld.png", static_cast<long long>(now))).string();
  // Written beside its final name and renamed when complete, so that a broken
  // upload never leaves half an image behind.
  const std::string partial = path + ".part";
  std::ofstream out;
  bool found = false, writing = false, writeFailed = false;
  bool ok = (*r.reader)(
      [&](const httplib::MultipartFormData& header) {
        // Each new part stops writing; only the first part named "image" that has a file name is
        // written, and later parts are skipped.
        writing = false;
        if (found || header.name != "image" || header.filename.empty()) return true;
        found = writing = true;
        out.open(partial, std::ios::binary | std::ios::trunc);
        if (!out) {
          writeFailed = true;
          // Returning false stops the reader, which then reports failure.
          return false;
        }
        return true;
      },
      [&](const char* data, size_t n) {
        // Data of skipped parts is read and discarded.
        if (!writing) return true;
        out.write(data, static_cast<std::streamsize>(n));
        if (!out) {
          writeFailed = true;
          return false;
        }
        return true;
      });
  if (out.is_open()) out.close();
  auto fail = [&](const std::string& why) {
    fs::remove(partial, ec);
    core::writeJSON(r, core::errorJSON(why));
  };
  // Checked before the parse result, since a failed open or write also stops the reader.
  if (writeFailed) return fail("open " + path + ": " + core::errorText(std::error_code(errno, std::generic_category())));
  if (!ok) return fail("malformed multipart body");
  if (!found) return fail("http: no such file");
  // Catches a failure that only showed when the file was closed.
  if (out.fail()) return fail("write " + path + ": input/output error");
  fs::rename(partial, path, ec);
  if (ec) return fail("rename " + path + ": " + core::errorText(ec));
  core::writeJSON(r, core::jsonMap({{"ok", true}, {"path", path}, {"url", "/screenshots/file?path=" + queryEscape(path)}}));
}

void openHandler(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  // An empty "repo" falls back to the default repository.
  auto dir = repoFolder(r.query("repo"));
  if (!dir) return refuse(r, dir.error());
  auto target = repoPath(*dir, r.query("path"));
  if (!target) return refuse(r, target.error());
  // A target the desktop cannot open is answered as a failure of the work,
  // with the reason, so that the page can say why nothing opened.
  if (auto opened = platform::openWithDefaultApp(*target); !opened)
    return core::writeJSON(r, core::jsonMap({{"error", "open " + *target + ": " + opened.error()}}));
  core::writeJSON(r, core::jsonMap({{"ok", true}, {"path", *target}}));
}

void execHandler(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  std::string which, command, repo;
  if (auto body = core::parseJSON(r.body()); body && body->is_object()) {
    which = core::jsonString(*body, "tool");
    command = core::jsonString(*body, "command");
    repo = core::jsonString(*body, "repo");
  }
  // Without a named repository the tool runner works in "docs".
  auto dir = repoFolder(repo, "docs");
  if (!dir) return refuse(r, dir.error());
  auto answer = [&r](const std::string& output) { core::writeJSON(r, core::jsonMap({{"output", output}})); };

  if (which == "bash") return answer(runBash(*dir, command));
  // For "read", the command is a repository-relative path, and the file is cut at the output limit
  // with the mark added.
  if (which == "read") {
    auto file = repoPath(*dir, command);
    if (!file) return refuse(r, file.error());
    bool more = false;
    auto content = readPrefix(*file, kToolOutputLimit, more);
    if (!content) return answer("Error: " + content.error());
    return answer(more ? *content + kTruncatedMark : *content);
  }
  if (which == "write") {
    // Only the first "|||" separates path from content, so "notes/a.md|||x|||y" writes "x|||y" to
    // "notes/a.md".
    size_t cut = command.find("|||");
    if (cut == std::string::npos) return answer("Error: format is path|||content");
    const std::string rel = command.substr(0, cut);
    auto target = repoWritePath(*dir, rel);
    if (!target) return refuse(r, target.error());
    std::error_code ec;
    // Missing parent folders are created, so a write may add new folders inside the repository.
    fs::create_directories(fs::path(*target).parent_path(), ec);
    if (ec) return answer("Error: mkdir " + fs::path(*target).parent_path().string() + ": " + core::errorText(ec));
    auto written = replaceFile(*target, command.substr(cut + 3));
    if (!written) return answer("Error: " + written.error());
    return answer("Written: " + rel);
  }
  // An unknown tool name is answered as output text, like the tools' own errors.
  answer("Unknown tool: " + which);
}

}  // namespace studio
