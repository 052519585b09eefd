/*
 * Builds the doctor's table of workstation checks and carries out its named repairs, behind two
 * server routes. runDoctorChecks calls each row builder in a fixed order; each one runs a command,
 * reads a file or makes an HTTP request with a 5-second limit, and reduces the result to an OK,
 * WARN or MISS row, sometimes with a fix code. The /doctor route returns the rows and also posts
 * them to the hub on a detached thread, so the reply never waits for that post. /doctor/fix takes
 * one fix code from a JSON body and hands it to runFix, which dispatches to the matching repair.
 * The hosts-file helpers are shared by the check and its repair, so both agree on which lines are
 * stale.
 */
#include "tools/doctor.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "core/commands.h"
#include "core/console.h"
#include "core/hub.h"
#include "core/identity.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/repairs.h"
#include "platform/system.h"
#include "tools/doctor_config.h"

namespace fs = std::filesystem;

namespace tools {

namespace {

using core::Json;

// Every HTTP check, the doctor log post and the DNS repair's ping give up after 5000 ms, so an
// unreachable server costs each request at most this long.
constexpr long kHTTPTimeoutMs = 5000;

// Fills CheckRow in field order; an empty fix is later left out of the JSON by CheckRow::toJSON.
CheckRow row(std::string tool, std::string status, std::string detail, std::string fix = {}) {
  return {std::move(tool), std::move(status), std::move(detail), std::move(fix)};
}

// More than this from a check's command is no answer worth reading.
constexpr size_t kMaxCheckOutput = 1 << 20;

// Runs a check's command to its end, within the time limit of the settings
// and kMaxCheckOutput; a command stopped at either limit, with everything it
// started, counts as failed.
std::expected<platform::CommandResult, std::string> runCheck(const std::vector<std::string>& args,
                                                             bool mergeStderr) {
  // Everything except standard error handling and the output cap comes from the caller's options,
  // including the time limit.
  platform::CommandOptions opts = core::callerCommandOptions();
  opts.stderrMode = mergeStderr ? platform::StderrMode::merge : platform::StderrMode::discard;
  opts.maxOutput = kMaxCheckOutput;
  return platform::runCommand(args, opts);
}

// A zero exit code is not enough: output cut at kMaxCheckOutput or a timeout also fails the run,
// so a truncated answer is never reported as healthy.
bool endedWell(const platform::CommandResult& r) { return r.exitCode == 0 && !r.outputCut && !r.timedOut; }

// Runs a command and gives its standard output (standard error dropped) and
// whether it ended well. A command that cannot start gives empty output.
std::pair<std::string, bool> runQuiet(const std::vector<std::string>& args) {
  auto r = runCheck(args, false);
  // The start failure's message is dropped here, so callers see only empty text and false.
  if (!r) return {{}, false};
  return {r->output, endedWell(*r)};
}

// Standard output and error together, and whether the command ended well;
// a command stopped at the time limit says so after its output.
std::pair<std::string, bool> runCombined(const std::vector<std::string>& args) {
  auto r = runCheck(args, true);
  // Unlike runQuiet, a start failure's message becomes the output, so the row's detail can say why
  // the command did not run.
  if (!r) return {r.error(), false};
  if (r->timedOut) return {r->output + "\n" + core::stoppedNote(), false};
  return {r->output, endedWell(*r)};
}

// Advances i past a run of ASCII digits and reports whether at least one was consumed; i is left
// on the first non-digit, which isStaleHostsLine relies on to step through the address parts.
bool startsWithDigits(const std::string& s, size_t& i) {
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

// The same six characters as isspace in the C locale, tested directly on char, so no locale or
// cast is involved.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string joinStrings(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  // The separator goes before every part except the first: {"a","b"} with "; " gives "a; b", and
  // an empty list gives an empty string.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// Each stale line is listed in the detail, joined by "; ", and the clean-hosts repair is offered;
// an unreadable file is only a warning with no fix.
CheckRow hostsRow() {
  auto content = platform::readFile(core::hostsFilePath());
  if (!content) return row("hosts file", "WARN", "cannot read hosts file");
  auto stale = staleHostsEntries(*content);
  if (stale.empty()) return row("hosts file", "OK", "no stale Tailscale entries");
  return row("hosts file", "WARN",
             core::strf("%zu stale Tailscale entries: %s", stale.size(), joinStrings(stale, "; ").c_str()),
             "clean-hosts");
}

CheckRow tailscaleRow() {
  // When LOCALAPPDATA is unset, this check always reports OK; an error from exists also counts as
  // no leftover.
  std::string base = platform::getEnv("LOCALAPPDATA");
  if (!base.empty()) {
    std::string dir = (fs::path(base) / "Tailscale").string();
    std::error_code ec;
    if (fs::exists(dir, ec)) return row("tailscale cleanup", "WARN", "leftover Tailscale dir: " + dir, "clean-tailscale");
  }
  return row("tailscale cleanup", "OK", "no Tailscale leftovers");
}

CheckRow hubRow() {
  std::string host = core::urlHostName(core::hubBaseURL());
  auto res = core::getURL(core::hubURL("/api/ping"), "", kHTTPTimeoutMs);
  if (!res) return row(host, "MISS", "unreachable: " + res.error(), "check-dns");
  // Any status from 200 to 399 counts as reachable. A transport failure is MISS with the check-dns
  // repair offered; any other status is WARN without a fix.
  if (res->status >= 200 && res->status <= 399) return row(host, "OK", core::strf("reachable (HTTP %d)", res->status));
  return row(host, "WARN", core::strf("HTTP %d", res->status));
}

CheckRow gitServerRow() {
  std::string host = core::urlHostName(core::gitBaseURL());
  // A GITEA_TOKEN environment variable takes precedence over the stored token; only status 200
  // counts as a valid token.
  std::string token = platform::getEnv("GITEA_TOKEN");
  if (token.empty()) token = core::giteaToken();
  auto res = core::getURL(core::gitURL("/api/v1/user"), core::tokenAuth(token), kHTTPTimeoutMs);
  if (!res) return row(host, "MISS", "unreachable: " + res.error());
  if (res->status == 200) return row(host, "OK", "token valid");
  return row(host, "WARN", core::strf("token rejected (HTTP %d)", res->status));
}

CheckRow awsIdentityRow() {
  const std::string name = "aws identity";
  // A missing aws command is MISS, while failing credentials are only WARN because the tool itself
  // is present.
  if (platform::lookPath("aws").empty()) return row(name, "MISS", "aws CLI not installed");
  auto [out, ok] = runQuiet({"aws", "sts", "get-caller-identity", "--output", "json"});
  if (!ok) return row(name, "WARN", "no AWS creds (run aws configure or aws login)");
  std::string account, arn;
  if (auto v = core::parseJSON(out); v && v->is_object()) {
    // Account and Arn are read only when the reply is an object whose every field is a string; any
    // other shape, or unparsable output, leaves account empty.
    bool allStrings = true;
    for (const auto& [k, val] : v->items()) allStrings = allStrings && val.is_string();
    if (allStrings) {
      account = core::jsonString(*v, "Account");
      arn = core::jsonString(*v, "Arn");
    }
  }
  // The reported account must equal the configured one exactly; the ARN is then shown as the
  // detail.
  if (account == core::awsAccountID()) return row(name, "OK", arn);
  return row(name, "WARN", "wrong account: " + account);
}

CheckRow teaLoginRow() {
  const std::string host = core::urlHostName(core::gitBaseURL());
  if (platform::lookPath("tea").empty())
    return row("tea login", "MISS", std::string("tea not installed \xE2\x80\x94 install: ") + MORVA_TEA_INSTALL_URL_DEFAULT);
  // Standard error is kept, so a failing list command shows its message in the row's detail.
  auto [out, ok] = runCombined({"tea", "login", "list"});
  out = core::trim(out);
  if (!ok) return row("tea login", "WARN", "tea login list failed: " + out);
  // A plain substring test: any login entry that mentions the git host name counts as configured.
  if (out.find(host) == std::string::npos)
    return row("tea login", "WARN", host + " not in tea logins \xE2\x80\x94 run: tea login add");
  return row("tea login", "OK", host + " configured");
}

CheckRow repoRow(const std::string& repo, const std::string& team, const std::string& gitHost) {
  const std::string name = "repo " + repo;
  auto folder = core::childPath(team, repo);
  // childPath may refuse the repository name; its error text becomes the row's detail.
  if (!folder) return row(name, "WARN", "invalid repository name: " + folder.error());
  std::error_code ec;
  // A folder without a .git entry is MISS; a filesystem error also lands here, because exists then
  // reports false.
  if (!fs::exists(fs::path(*folder) / ".git", ec)) return row(name, "MISS", "not found at " + *folder);

  // Each git query goes through runQuiet, so a failing command just yields an empty string rather
  // than an error row.
  std::string branch = core::trim(runQuiet({"git", "-C", *folder, "branch", "--show-current"}).first);
  std::string status = core::trim(runQuiet({"git", "-C", *folder, "status", "--porcelain"}).first);
  std::string origin = core::trim(runQuiet({"git", "-C", *folder, "remote", "get-url", "origin"}).first);
  int dirty = 0;
  if (!status.empty()) {
    dirty = 1;
    for (char c : status) dirty += c == '\n';
  }
  const std::string expected = gitHost + "/morva-ltd/" + repo;
  // A substring test, so any origin URL that contains the expected host and path passes, whatever
  // its scheme or suffix.
  bool originOK = origin.find(expected) != std::string::npos;

  std::string detail = branch;
  if (dirty > 0) detail += core::strf(" (%d dirty)", dirty);
  if (!originOK) detail += " [origin: " + origin + "]";
  // Precedence: a branch other than main outranks an origin mismatch, which outranks dirtiness;
  // only a clean main with the right origin is OK.
  if (branch != "main") return row(name, "WARN", detail + " (expected main)");
  if (!originOK) return row(name, "WARN", detail + " (expected " + expected + ")");
  return row(name, dirty == 0 ? "OK" : "WARN", detail);
}

CheckRow unityRow(const std::string& repoFolder) {
  fs::path snap = fs::path(repoFolder) / ".game-cli" / "snapshot.json";
  std::error_code ec;
  // Reading the modification time with an error code fails when the snapshot is missing, so this
  // one call both tests for the file and gets its age.
  auto mtime = fs::last_write_time(snap, ec);
  if (ec)
    return row("unity state", "WARN", "no .game-cli/snapshot.json \xE2\x80\x94 Unity not running or VeveReravEzudur not active");
  auto written = std::chrono::file_clock::to_sys(mtime);
  // The age is taken in milliseconds against core::Clock and rounded to whole seconds, e.g. 299600
  // ms rounds to 300 s and already warns; a snapshot newer than the clock gives a negative age.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - written).count();
  long long secs = static_cast<long long>(std::llround(static_cast<double>(ms) / 1000.0));
  std::string age = formatAge(secs);
  // Five minutes without a fresh snapshot is taken to mean the editor is not running.
  if (secs >= 300) return row("unity state", "WARN", "snapshot " + age + " old (Unity may not be running)");
  return row("unity state", "OK", "snapshot " + age + " old");
}

CheckRow versionRow() {
  const std::string v = core::kVersion;
  auto res = core::getURL(core::hubURL("/VERSION"), "", kHTTPTimeoutMs);
  // An unreachable hub still yields OK, so this row never blocks on the network.
  if (!res) return row("tool version", "OK", "v" + v + " (can't check hub)");
  // The body is trimmed before comparing, so a trailing newline does not count as a difference.
  std::string latest = core::trim(res->body);
  if (latest == v) return row("tool version", "OK", "v" + v + " (latest)");
  // Only a strictly newer hub version warns; a local version ahead of the hub is reported as OK.
  if (core::semverNewer(latest, v))
    return row("tool version", "WARN",
               core::strf("v%s installed, v%s available \xE2\x80\x94 restart to update", v.c_str(), latest.c_str()));
  return row("tool version", "OK", "v" + v + " (ahead of hub v" + latest + ")");
}

// Sends the same rows the route returns, together with machine, user, tool version and an RFC 3339
// time.
void postDoctorLog(const core::Tool& tool, const std::vector<CheckRow>& rows) {
  Json checks = Json::array();
  for (const auto& r : rows) checks.push_back(r.toJSON());
  Json record = Json::object();
  record["machine"] = tool.machine;
  record["user"] = tool.user;
  record["version"] = core::kVersion;
  record["checks"] = checks;
  record["timestamp"] = core::rfc3339(core::Clock::now());
  std::string body = core::toJSON(record);
  std::string auth = core::tokenAuth(tool.token());
  // body and auth are captured by value because the thread outlives this call; the post's result
  // is discarded.
  std::thread([body, auth] { (void)core::postJSON(core::hubURL("/api/v1/doctor-log"), auth, body, kHTTPTimeoutMs); })
      .detach();
}

Json fixReply(bool ok, const std::string& text) {
  // The key that carries the text depends on the outcome: {"ok":true,"detail":…} or
  // {"ok":false,"error":…}.
  return core::jsonMap({{"ok", ok}, {ok ? "detail" : "error", text}});
}

Json cleanHosts() {
  const std::string path = core::hostsFilePath();
  auto content = platform::readFile(path);
  if (!content) return fixReply(false, content.error());
  // Every line that is kept stays byte for byte, so the rewrite changes nothing but the stale
  // lines.
  auto [kept, removed] = removeStaleHostsLines(*content);
  if (removed == 0) return fixReply(true, "no stale entries found");
  // Replaced whole, never left half-written; a link is followed to the real file.
  std::error_code ec;
  std::string target = fs::canonical(path, ec).string();
  // If the path cannot be resolved, the path as given becomes the write target.
  if (ec) target = path;
  // The rewritten file keeps its access mode (a hosts file readable by its
  // group only stays so).
  unsigned mode = 0644;
  // Only the permission bits are kept; 0644 is used when the status cannot be read.
  if (auto st = fs::status(target, ec); !ec) mode = static_cast<unsigned>(st.permissions() & fs::perms::mask);
  if (!platform::writeFileAtomic(target, kept, mode)) {
    // The elevated platform repair is tried only when the direct write fails, and it gets the
    // original path; only its failure is reported.
    if (auto elevated = platform::removeStaleHostsElevated(path); !elevated)
      return fixReply(false, "elevation failed: " + elevated.error());
  }
  // The count reported is the one computed here, even when the elevated repair did the work.
  return fixReply(true, core::strf("removed %d stale entries", removed));
}

Json cleanTailscale() {
  std::string base = platform::getEnv("LOCALAPPDATA");
  if (base.empty()) return fixReply(false, "LOCALAPPDATA is not set");
  // The base folder and the child name are passed separately, and the removed path is reported
  // only after removeChildTree succeeds.
  if (auto ok = core::removeChildTree(base, "Tailscale"); !ok) return fixReply(false, ok.error());
  return fixReply(true, "removed " + (fs::path(base) / "Tailscale").string());
}

}  // namespace

Json CheckRow::toJSON() const {
  Json j = Json::object();
  j["tool"] = tool;
  j["status"] = status;
  j["detail"] = detail;
  if (!fix.empty()) j["fix"] = fix;
  return j;
}

std::string firstLine80(const std::string& output) {
  std::string s = core::trim(output);
  // The whole output is trimmed first so that leading blank lines are skipped, then everything
  // from the first newline on is dropped; with no newline, substr keeps it all.
  s = core::trim(s.substr(0, s.find('\n')));
  if (s.size() <= 80) return s;
  // Index 80 is the first byte dropped; if it is a continuation byte (10xxxxxx), the cut moves
  // back, e.g. a two-byte character at bytes 79 and 80 gives a 79-byte result.
  size_t cut = 80;
  // Back up to the start of a character so that no UTF-8 sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

CheckRow checkTool(const std::string& name, const std::vector<std::string>& args) {
  if (platform::lookPath(name).empty())
    return row(name, "MISS", name + " not on PATH", name == "ffmpeg" ? "install-ffmpeg" : "");
  std::vector<std::string> cmd = {name};
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto [out, ok] = runCombined(cmd);
  // A failing run shows all of its trimmed output, while a good run shows only its first line.
  if (!ok) return row(name, "WARN", core::trim(out));
  return row(name, "OK", firstLine80(out));
}

bool isStaleHostsLine(const std::string& line) {
  std::string t = core::trim(line);
  if (!core::startsWith(t, "100.")) return false;
  size_t i = 4;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= t.size() || t[i] != '.') return false;
      ++i;
    }
    if (!startsWithDigits(t, i)) return false;
  }
  return i < t.size() && isSpace(t[i]);
}

std::vector<std::string> staleHostsEntries(const std::string& content) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= bound lets the empty segment after a trailing newline be visited; it trims to empty and
  // is skipped.
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    std::string line = core::trim(content.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    // Empty lines and # comment lines are skipped before the address test.
    if (!line.empty() && line[0] != '#' && isStaleHostsLine(line)) out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::pair<std::string, int> removeStaleHostsLines(const std::string& content) {
  std::string kept;
  int removed = 0;
  bool first = true;
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    std::string line = content.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (isStaleHostsLine(line)) {
      ++removed;
    } else {
      // Newlines go only between kept lines, so breaks survive exactly: "a\nb\n" splits into "a",
      // "b", "" and rejoins as "a\nb\n".
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return {kept, removed};
}

std::string formatAge(long long seconds) {
  // A negative age gets a minus before the positive form, e.g. -65 gives "-1m5s"; 3725 gives
  // "1h2m5s".
  if (seconds < 0) return "-" + formatAge(-seconds);
  long long h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return core::strf("%lldh%lldm%llds", h, m, s);
  if (m > 0) return core::strf("%lldm%llds", m, s);
  return core::strf("%llds", s);
}

std::vector<CheckRow> runDoctorChecks(const core::Tool& tool) {
  std::vector<CheckRow> rows;
  // Rows are pushed in the order the table is reported.
  for (const char* name : {"git", "node", "npm", "aws", "claude"}) rows.push_back(checkTool(name, {"--version"}));
  rows.push_back(checkTool("morva-team-tool", {"version"}));
  rows.push_back(checkTool("ffmpeg", {"-version"}));
  rows.push_back(hostsRow());
  rows.push_back(tailscaleRow());
  rows.push_back(hubRow());
  rows.push_back(gitServerRow());
  rows.push_back(awsIdentityRow());
  rows.push_back(platform::getEnv("MORVA_USER").empty() ? row("env MORVA_USER", "WARN", "missing")
                                                        : row("env MORVA_USER", "OK", "set"));
  rows.push_back(checkTool("tea", {"--version"}));
  rows.push_back(teaLoginRow());

  const std::string team = teamFolder();
  const std::string gitHost = core::urlHostName(core::gitBaseURL());
  // expectedRepos may load the system configuration, possibly from the hub, so this loop can wait
  // on that request.
  for (const auto& repo : expectedRepos(tool.machine)) rows.push_back(repoRow(repo, team, gitHost));
  std::string duskmere = (fs::path(team) / "duskmere").string();
  std::error_code ec;
  // The snapshot age row appears only when the duskmere checkout exists; otherwise no row is
  // added.
  if (fs::exists(fs::path(duskmere) / ".git", ec)) rows.push_back(unityRow(duskmere));
  rows.push_back(versionRow());
  return rows;
}

Json runFix(const std::string& code) {
  // Dispatches on exact code strings, the same ones the rows offer as fixes; an empty or unknown
  // code gets an error reply.
  if (code == "check-dns") {
    platform::flushDNSCache();
    // After the flush, the hub is pinged once, and any HTTP answer counts as reachable whatever
    // its status.
    auto res = core::getURL(core::hubURL("/api/ping"), "", kHTTPTimeoutMs);
    if (!res) return fixReply(false, "still unreachable after DNS flush: " + res.error());
    return fixReply(true, core::strf("reachable after DNS flush (HTTP %d)", res->status));
  }
  if (code == "clean-hosts") return cleanHosts();
  if (code == "install-ffmpeg") {
    auto ok = platform::installFFmpeg();
    return ok ? fixReply(true, *ok) : fixReply(false, ok.error());
  }
  if (code == "clean-tailscale") return cleanTailscale();
  return fixReply(false, "unknown fix: " + code);
}

void registerDoctorRoutes(core::Router& router, core::Tool& tool) {
  router.add("/doctor", [&tool](core::Request& r) {
    // /doctor takes any method but needs the token; all checks run inside the request before it
    // replies.
    if (!core::requireToken(tool, r)) return;
    auto rows = runDoctorChecks(tool);
    postDoctorLog(tool, rows);
    Json checks = Json::array();
    for (const auto& c : rows) checks.push_back(c.toJSON());
    core::writeJSON(r, core::jsonMap({{"checks", checks},
                                      {"machine", tool.machine},
                                      {"user", tool.user},
                                      {"tool_version", core::kVersion}}));
  });
  router.add("/doctor/fix", [&tool](core::Request& r) {
    // The fix route needs POST and then the token, checked in that order.
    if (!core::requirePost(r)) return;
    if (!core::requireToken(tool, r)) return;
    auto body = core::parseJSON(r.body());
    // A body that is null, or an object without "fix", gives an empty code that runFix rejects as
    // unknown; a fix that is neither a string nor null, or any other body, is "bad json".
    bool ok = body && (body->is_null() || body->is_object());
    std::string code;
    if (ok && body->is_object() && body->contains("fix")) {
      const Json& f = (*body)["fix"];
      if (f.is_string()) code = f.get<std::string>();
      else if (!f.is_null()) ok = false;
    }
    if (!ok) return core::writeJSON(r, fixReply(false, "bad json"));
    core::writeJSON(r, runFix(code));
  });
}

}  // namespace tools
