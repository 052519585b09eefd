/*
 * Serves three routes over the coding assistant's local files, each gated by core::requireToken.
 * /traces filters the prompt history file line by line, and /agents lists session files split by
 * whether their process is alive. /timeline merges recent history lines with the live transcripts
 * held by the tool's recording, sorted by time. Each route turns its "since" query into a
 * look-back with parseDuration and then into a nanosecond cut-off with cutoffNanos. It compares
 * millisecond timestamps against that cut-off in 128-bit arithmetic so no product overflows.
 * forEachLine streams the history file in 64 KiB chunks, and the decode helpers turn each JSON
 * value into a struct or reject it.
 */
#include "tools/traces.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/console.h"
#include "core/identity.h"
#include "core/json_fields.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/liveness.h"

namespace fs = std::filesystem;

namespace tools {

using core::Json;
using std::chrono::nanoseconds;

namespace {

// The largest int64 value. saturate keeps results inside [-kMaxNanos, kMaxNanos], and the parsers
// reject values beyond it.
constexpr __int128 kMaxNanos = std::numeric_limits<int64_t>::max();

// The clamp is symmetric, so INT64_MIN itself is never produced. Example: 10^19 becomes
// 9223372036854775807, and -10^19 becomes -9223372036854775807.
nanoseconds saturate(__int128 ns) {
  if (ns > kMaxNanos) ns = kMaxNanos;
  if (ns < -kMaxNanos) ns = -kMaxNanos;
  return nanoseconds(static_cast<int64_t>(ns));
}

// A whole number as Go's strconv.Atoi reads it: optional sign, digits only.
std::optional<int64_t> wholeNumber(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Empty text or a lone sign is rejected, which makes a missing "limit" query fall back to its
  // default.
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checking after each digit keeps v at most about ten times 2^63, far inside 128 bits. The
    // bound is one above kMaxNanos so that INT64_MIN can still be read.
    if (v > kMaxNanos + 1) return std::nullopt;
  }
  if (neg) v = -v;
  // Example: "9223372036854775808" passes the loop but is rejected here. "-9223372036854775808" is
  // exactly INT64_MIN and is accepted.
  if (v > kMaxNanos || v < -kMaxNanos - 1) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Nanoseconds since the Unix epoch of a millisecond time, kept inside the
// range of the clock.
core::TimePoint timeFromMillis(int64_t ms) {
  // Example: 1,700,000,000,000 ms becomes 1.7e18 ns. Counts beyond about ±9.2e12 ms (roughly 292
  // years) saturate instead of wrapping.
  __int128 ns = static_cast<__int128>(ms) * 1000000;
  return core::TimePoint(std::chrono::duration_cast<core::Clock::duration>(saturate(ns)));
}

// The cut-off instant, in nanoseconds since the epoch (wide enough for any
// look-back).
__int128 cutoffNanos(nanoseconds lookBack) {
  auto now = std::chrono::duration_cast<nanoseconds>(core::Clock::now().time_since_epoch()).count();
  // The subtraction is done in 128 bits, so even a saturated look-back cannot wrap; the cut-off
  // may then lie before the epoch.
  return static_cast<__int128>(now) - lookBack.count();
}

// A timestamp exactly at the cut-off is kept; only strictly earlier ones are dropped.
bool beforeCutoff(int64_t ms, __int128 cutoff) { return static_cast<__int128>(ms) * 1000000 < cutoff; }

std::string claudeDir() { return core::homeDir() + "/.claude"; }

// Session files are a few hundred bytes; anything far larger is not one.
constexpr uintmax_t kSessionFileLimit = 1u << 20;

std::optional<sessionInfo> readSessionFile(const std::string& path) {
  std::error_code ec;
  // The type and size are checked before reading, so a file over 1 MiB (1,048,576 bytes) is never
  // loaded. An error from either query also rejects the file.
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kSessionFileLimit || ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = core::parseJSON(text);
  if (!v) return std::nullopt;
  // A null JSON value decodes to an all-default session with pid 0, which agentsHandler then lists
  // as not alive.
  return decodeSessionInfo(*v);
}

Json traceRow(const traceEntry& e) {
  Json row = Json::object();
  row["text"] = e.Display;
  // The time goes through timeFromMillis, so an out-of-range timestamp shows as a saturated date
  // rather than failing the row.
  row["timestamp"] = core::rfc3339(timeFromMillis(e.Timestamp));
  row["project"] = lastPathElement(e.Project);
  row["sessionId"] = e.SessionID;
  return row;
}

Json sessionRow(const sessionInfo& s, bool alive) {
  Json row = Json::object();
  row["pid"] = s.PID;
  row["sessionId"] = s.SessionID;
  row["project"] = lastPathElement(s.Cwd);
  row["cwd"] = s.Cwd;
  row["startedAt"] = core::rfc3339(timeFromMillis(s.StartedAt));
  row["kind"] = s.Kind;
  row["name"] = s.Name;
  row["alive"] = alive;
  return row;
}

// Zero and negative ids count as dead without asking the platform. Null-decoded session files
// therefore never probe a process.
bool sessionAlive(int64_t pid) { return pid > 0 && platform::processAlive(pid); }

// An empty parameter counts as absent, so "?since=" gives the fallback.
std::string queryOr(const core::Request& r, const char* key, const char* fallback) {
  std::string v = r.query(key);
  return v.empty() ? fallback : v;
}

void tracesHandler(core::Request& r) {
  // Text that cannot be parsed falls back to one hour inside parseDuration, while the reply still
  // echoes "since" as given.
  const std::string since = queryOr(r, "since", "1h");
  const __int128 cutoff = cutoffNanos(parseDuration(since));
  const std::string project = core::lowerText(r.query("project"));
  const std::string q = core::lowerText(r.query("q"));
  const std::string sessionID = r.query("sessionId");
  int64_t limit = wholeNumber(r.query("limit")).value_or(0);
  // A missing, non-numeric, zero or negative limit becomes 200; there is no upper cap.
  if (limit < 1) limit = 200;

  // Lines arrive oldest first. Appending and dropping the front once past the limit leaves the
  // newest `limit` matches in chronological order. Example: with limit 2 and matches A, B, C, the
  // deque ends as B, C.
  std::deque<Json> rows;  // only the newest `limit` are kept
  size_t found = 0;
  auto read = forEachLine(claudeDir() + "/history.jsonl", [&](std::string_view line) {
    auto v = core::parseJSON(line);
    if (!v) return;
    auto e = decodeTraceEntry(*v);
    // Lines that fail to parse or decode are skipped silently. A null line decodes to timestamp 0,
    // which falls before any cut-off later than the epoch.
    if (!e || beforeCutoff(e->Timestamp, cutoff)) return;
    if (!sessionID.empty() && e->SessionID != sessionID) return;
    // Project and text filters are case-insensitive substring matches with both sides lower-cased;
    // the session filter is an exact match.
    if (!project.empty() && core::lowerText(e->Project).find(project) == std::string::npos) return;
    if (!q.empty() && core::lowerText(e->Display).find(q) == std::string::npos) return;
    rows.push_back(traceRow(*e));
    ++found;
    if (rows.size() > static_cast<uint64_t>(limit)) rows.pop_front();
  });
  // Only an open failure or a directory reaches this error. A line over the limit stops reading,
  // but the route still succeeds with the matches found so far.
  if (!read) return core::writeJSON(r, core::jsonMap({{"ok", false}, {"error", "cannot read history.jsonl: " + read.error()}}));
  Json list = Json::array();
  for (auto& row : rows) list.push_back(std::move(row));
  core::writeJSON(r, core::jsonMap({{"ok", true}, {"count", list.size()}, {"since", since}, {"traces", list}}));
}

void agentsHandler(core::Request& r) {
  const std::string dir = claudeDir() + "/sessions";
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::writeJSON(r, core::jsonMap({{"ok", false}, {"error", "cannot read sessions dir"}}));
  // An iteration error ends the listing with the names gathered so far. Sorting by file name keeps
  // the order the same from request to request.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());

  Json active = Json::array(), inactive = Json::array();
  for (const auto& name : names) {
    if (!core::endsWith(name, ".json")) continue;
    // The folder is the assistant's: a link out of it is not followed.
    auto path = core::childPath(dir, name);
    if (!path) continue;
    auto info = readSessionFile(*path);
    if (!info) continue;
    bool alive = sessionAlive(info->PID);
    (alive ? active : inactive).push_back(sessionRow(*info, alive));
  }
  // count is the number of live sessions only; inactive entries are listed but not counted.
  const size_t count = active.size();
  core::writeJSON(r, core::jsonMap({{"ok", true}, {"active", active}, {"inactive", inactive}, {"count", count}}));
}

// tsUnix is the sort key in seconds; item is the finished JSON row.
struct TimelineItem {
  double tsUnix = 0;
  Json item;
};

void timelineHandler(core::Tool& tool, core::Request& r) {
  const std::string since = queryOr(r, "since", "2h");
  const __int128 cutoff = cutoffNanos(parseDuration(since));
  std::vector<TimelineItem> items;

  (void)forEachLine(claudeDir() + "/history.jsonl", [&](std::string_view line) {
    auto v = core::parseJSON(line);
    // Unlike /traces, fields are read one by one instead of through decodeTraceEntry. A row with a
    // missing or mistyped field is still shown with defaults, and non-object values other than
    // null are dropped.
    if (!v || !(v->is_object() || v->is_null())) return;
    const Json obj = v->is_object() ? *v : Json::object();
    double ms = 0;
    // A missing or non-numeric timestamp counts as 0 ms, the epoch.
    if (auto ts = obj.find("timestamp"); ts != obj.end() && ts->is_number()) ms = ts->get<double>();
    // Whole milliseconds, kept inside the 64-bit range.
    const double clamped = std::clamp(ms, -9.2e18, 9.2e18);
    // The cast truncates toward zero, e.g. 1500.9 ms becomes 1500.
    const int64_t wholeMs = static_cast<int64_t>(clamped);
    if (beforeCutoff(wholeMs, cutoff)) return;
    std::string project;
    if (auto p = obj.find("project"); p != obj.end() && p->is_string()) project = lastPathElement(p->get<std::string>());
    auto d = obj.find("display");
    // The sort key keeps fractional milliseconds, while the printed time uses the truncated value.
    // A missing display becomes JSON null.
    items.push_back({ms / 1000.0, core::jsonMap({{"type", "trace"},
                                                   {"text", d == obj.end() ? Json() : *d},
                                                   {"project", project},
                                                   {"ts", core::rfc3339(timeFromMillis(wholeMs))},
                                                   {"tsUnix", ms / 1000.0}})});
  });

  struct Spoken {
    std::string text, engine;
    double ts;
  };
  std::vector<Spoken> spoken;
  for (const auto& t : tool.recording.liveTranscripts()) spoken.push_back({t.Final, t.Engine, t.Timestamp});
  for (const auto& s : spoken) {
    // Seconds are scaled to nanoseconds and clamped before the cast so a huge value cannot
    // overflow int64. Empty transcripts are skipped along with those before the cut-off.
    const double nanos = std::clamp(s.ts * 1e9, -9.2e18, 9.2e18);
    if (static_cast<__int128>(static_cast<int64_t>(nanos)) < cutoff || s.text.empty()) continue;
    auto when = core::TimePoint(std::chrono::duration_cast<core::Clock::duration>(nanoseconds(static_cast<int64_t>(nanos))));
    items.push_back({s.ts, core::jsonMap({{"type", "transcript"},
                                          {"text", s.text},
                                          {"engine", s.engine},
                                          {"speaker", tool.user},
                                          {"ts", core::rfc3339(when)},
                                          {"tsUnix", s.ts}})});
  }
  // A stable sort keeps history rows ahead of transcripts that share a timestamp, since history
  // rows were appended first.
  std::stable_sort(items.begin(), items.end(),
                   [](const TimelineItem& a, const TimelineItem& b) { return a.tsUnix < b.tsUnix; });
  constexpr size_t kKeep = 500;
  // Keeps the newest 500 after sorting. Example: 620 items give from = 120, dropping the 120
  // oldest.
  size_t from = items.size() > kKeep ? items.size() - kKeep : 0;
  Json list = Json::array();
  for (size_t i = from; i < items.size(); ++i) list.push_back(std::move(items[i].item));
  core::writeJSON(r, core::jsonMap({{"ok", true}, {"count", list.size()}, {"since", since}, {"items", list}}));
}

}  // namespace

// Reads one or more number-unit pairs, each number with an optional fraction, and sums them in 128
// bits. Example: "1.5h" gives whole 1, frac 5 and scale 10, so 1×3.6e12 + 5×3.6e12/10 = 5.4e12 ns.
// "1h30m" sums 3.6e12 and 1.8e12 to the same value.
std::optional<nanoseconds> parseStandardDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0" (or "-0", "+0") may omit its unit; every other number needs one.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    int64_t nanos;
  };
  static constexpr Unit kUnits[] = {{"ns", 1},
                                    {"us", 1000},
                                    {"\xC2\xB5s", 1000},
                                    {"\xCE\xBCs", 1000},
                                    {"ms", 1000000},
                                    {"s", 1000000000LL},
                                    {"m", 60LL * 1000000000LL},
                                    {"h", 3600LL * 1000000000LL}};
  __int128 total = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (!(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) return std::nullopt;
    __int128 whole = 0;
    size_t start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      whole = whole * 10 + (s[i] - '0');
      if (whole > kMaxNanos) return std::nullopt;
    }
    bool digits = i > start;
    __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t fstart = i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (scale < static_cast<__int128>(1e18)) {  // further digits cannot change whole nanoseconds
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
      }
      // One side of the point may be empty, as in "5." or ".5", but not both.
      digits = digits || i > fstart;
    }
    if (!digits) return std::nullopt;
    size_t ustart = i;
    // A unit runs up to the next digit or point, so "1h30m" yields "h" and then continues with
    // "30m". An unknown unit such as "d" rejects the whole text, which lets parseDuration try days
    // and weeks.
    for (; i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9'); ++i) {
    }
    std::string_view unit = s.substr(ustart, i - ustart);
    if (unit.empty()) return std::nullopt;
    const Unit* u = nullptr;
    for (const auto& k : kUnits)
      if (k.name == unit) u = &k;
    if (!u) return std::nullopt;
    // The fraction is scaled by the unit and truncated. Example: ".0000001s" gives frac 1 and
    // scale 1e7, so 1×1e9/1e7 = 100 ns.
    total += whole * u->nanos + frac * u->nanos / scale;
    if (total > kMaxNanos) return std::nullopt;
  }
  return nanoseconds(static_cast<int64_t>(neg ? -total : total));
}

nanoseconds parseDuration(std::string_view text) {
  const std::string s = core::toLower(core::trim(text));
  if (auto d = parseStandardDuration(s)) return *d;
  constexpr __int128 kDay = 24LL * 3600 * 1000000000LL;
  // Day and week counts go through wholeNumber, so "2d" and "-1w" are accepted, but "1.5d" and
  // "1h2d" are not. The product saturates: "200000d" is 1.728e19 ns and becomes the int64 maximum.
  // A negative result moves the cut-off into the future.
  if (core::endsWith(s, "d"))
    if (auto n = wholeNumber(std::string_view(s).substr(0, s.size() - 1))) return saturate(*n * kDay);
  if (core::endsWith(s, "w"))
    if (auto n = wholeNumber(std::string_view(s).substr(0, s.size() - 1))) return saturate(*n * 7 * kDay);
  // Everything else, including empty text, falls back to one hour.
  return std::chrono::hours(1);
}

std::expected<void, std::string> forEachLine(const std::string& path,
                                             const std::function<void(std::string_view)>& line) {
  std::error_code ec;
  // A directory is refused up front, so it gives a clear error instead of an attempt to read it as
  // a file.
  if (fs::is_directory(path, ec))
    return std::unexpected("read " + path + ": is a directory");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected("open " + path + ": " + core::errorText(std::error_code(errno, std::generic_category())));
  std::string cur;
  std::vector<char> buf(64 * 1024);
  auto emit = [&](std::string& l) {
    // Only one trailing carriage return is removed, so CRLF and LF files yield the same lines.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    line(l);
    l.clear();
  };
  bool stopped = false;
  size_t n;
  while (!stopped && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl);
      // A line with its line end must fit into the buffer.
      if (cur.size() + part.size() + (nl == std::string_view::npos ? 0 : 1) > kHistoryLineLimit) {
        // Stopping drops the partial line and everything after it; the function still returns
        // success.
        stopped = true;
        break;
      }
      cur.append(part);
      // The last piece of a chunk without a newline stays in cur and is joined with the next
      // chunk, so lines that span the 64 KiB buffer come out whole.
      if (nl == std::string_view::npos) break;
      emit(cur);
      chunk.remove_prefix(nl + 1);
    }
  }
  std::fclose(f);
  // A last line without a trailing newline is still delivered.
  if (!stopped && !cur.empty()) emit(cur);
  return {};
}

std::optional<traceEntry> decodeTraceEntry(const Json& v) {
  traceEntry e;
  // A null value yields an all-default entry with timestamp 0 rather than a rejection.
  if (v.is_null()) return e;
  if (!v.is_object()) return std::nullopt;
  if (!core::readStringField(v, "display", e.Display) || !core::readInt64Field(v, "timestamp", e.Timestamp) ||
      !core::readStringField(v, "project", e.Project) || !core::readStringField(v, "sessionId", e.SessionID))
    return std::nullopt;
  return e;
}

std::optional<sessionInfo> decodeSessionInfo(const Json& v) {
  sessionInfo s;
  if (v.is_null()) return s;
  if (!v.is_object()) return std::nullopt;
  if (!core::readInt64Field(v, "pid", s.PID) || !core::readStringField(v, "sessionId", s.SessionID) || !core::readStringField(v, "cwd", s.Cwd) ||
      !core::readInt64Field(v, "startedAt", s.StartedAt) || !core::readStringField(v, "kind", s.Kind) || !core::readStringField(v, "name", s.Name))
    return std::nullopt;
  return s;
}

// Examples: "/a/b/" gives "b", "///" gives "/", "name" gives "name", and "" gives ".".
std::string lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> tasklistArgs(int64_t pid) {
  // The filter text is passed as one argument; "/NH" leaves out the header row.
  return {"tasklist", "/FI", "PID eq " + std::to_string(pid), "/NH"};
}

bool tasklistShowsPID(const std::string& output, int64_t pid) {
  return output.find(std::to_string(pid)) != std::string::npos;
}

// Each handler runs core::requireToken first and returns without writing more when it fails. The
// lambdas capture tool by reference, so it must outlive the router.
void registerTraceRoutes(core::Router& router, core::Tool& tool) {
  router.add("/traces", [&tool](core::Request& r) {
    if (!core::requireToken(tool, r)) return;
    tracesHandler(r);
  });
  router.add("/agents", [&tool](core::Request& r) {
    if (!core::requireToken(tool, r)) return;
    agentsHandler(r);
  });
  router.add("/timeline", [&tool](core::Request& r) {
    if (!core::requireToken(tool, r)) return;
    timelineHandler(tool, r);
  });
}

}  // namespace tools
