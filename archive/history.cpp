/*
 * Serves recorded sessions to the pages as a paged list, one session with its lines, word search
 * with snippets, kept titles and notes, and downloads of one session as Markdown, plain text, SRT,
 * WebVTT or JSON. Every handler requires the tool token and reads through the shared SessionIndex
 * of the store, whose lookups refresh it from the sessions file. Get and export look a session up
 * by id, load its record and kept notes, and turn the record into SessionLines, which the
 * formatters only reshape, with cue times from cueTime and cueEnd. Search parses the query, lets
 * the index rank sessions, then rereads each shown record to cut snippets around its hit lines.
 */
#include "archive/history.h"

#include <algorithm>
#include <charconv>

#include "archive/notes.h"
#include "archive/request_body.h"
#include "archive/session_index.h"
#include "archive/session_lines.h"
#include "archive/sessions_archive.h"
#include "core/text.h"

namespace archive {

using core::Json;

namespace {

// An integer from 1 to `max`, anything else gives `fallback`.
int boundedInt(const std::string& text, int max, int fallback) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars rejects a leading '+', so it is stepped over; a lone "+" then leaves an empty
  // range, which the check below catches.
  if (first != last && *first == '+') ++first;
  long long n = 0;
  auto [ptr, ec] = std::from_chars(first, last, n);
  // Trailing characters, an empty string and a value too big for long long all give the fallback;
  // e.g. "50x" and "-5" give the fallback, "+7" gives 7, and "300" with max 200 gives the
  // fallback.
  if (ec != std::errc() || ptr != last || first == last) return fallback;
  return n >= 1 && n <= max ? static_cast<int>(n) : fallback;
}

// Header values must stay on one line and inside their quotes.
std::string headerSafe(std::string s) {
  // Quotes, backslashes, control bytes (CR and LF among them) and DEL become '_', so a name cannot
  // close the quoted filename or start a new header line; bytes from 0x80 up pass, so UTF-8 titles
  // survive.
  for (char& c : s)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return s;
}

// CR and LF become spaces so a speaker name or text cannot break the one-entry-per-line layout of
// the text and subtitle formats.
std::string oneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// Newlines are flattened first, then '&', '<' and '>' become entities, so text such as "a<b" is
// not read as a cue tag or a voice tag's end.
std::string vttEscape(const std::string& s) {
  std::string out;
  for (char c : oneLine(s)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// An unnamed speaker gives only the text; otherwise "Name: text", both on one line.
std::string runLine(const SpeakerRun& run) {
  return run.speaker.empty() ? oneLine(run.text) : oneLine(run.speaker) + ": " + oneLine(run.text);
}

// Lines in order through lineJson; no lines give an empty array.
Json linesJson(const std::vector<SessionLine>& lines) {
  Json out = Json::array();
  for (const auto& l : lines) out.push_back(lineJson(l));
  return out;
}

// Each cue ends 5 s after it starts, or where the next one starts when that
// is sooner (and later than its own start).
long long cueEnd(const std::vector<SessionLine>& lines, size_t i) {
  // E.g. offsets 10, 12, 30: cue 0 ends at 12, cue 1 at 17 (30 is past 12 + 5) and the last at 35.
  // A next line with the same or an earlier offset is ignored, so an end never precedes its start.
  long long end = lines[i].offsetS + 5;
  if (i + 1 < lines.size() && lines[i + 1].offsetS > lines[i].offsetS && lines[i + 1].offsetS < end)
    end = lines[i + 1].offsetS;
  return end;
}

// Zero, negative, NaN or huge values print as "0m0s"; the fraction is dropped, so 125.9 gives
// "2m5s".
std::string durationText(const Json& record) {
  double d = core::jsonNumber(record, "duration_s");
  long long secs = d > 0 && d < 1e15 ? static_cast<long long>(d) : 0;
  return core::strf("%lldm%llds", secs / 60, secs % 60);
}

}  // namespace

// Hours do not wrap at 24, so 90061 gives "25:01:01,000"; milliseconds are always 000 because
// offsets are whole seconds.
std::string cueTime(long long seconds, char separator) {
  return core::strf("%02lld:%02lld:%02lld%c000", seconds / 3600, (seconds / 60) % 60, seconds % 60, separator);
}

std::string keptTitle(const std::string& title, const std::string& notes) {
  return title.empty() ? titleFromNotes(notes) : title;
}

// Any format other than txt, srt and vtt falls through to JSON, so callers vet the name first; the
// file name uses the kept title, else the category, made file-safe.
FormattedExport formatExport(const std::string& format, const Json& record, const KeptNotes& kept) {
  const SessionStart start = sessionStart(record);
  const auto& t = start.time;
  const std::string date = core::strf("%04d-%02d-%02d", t.year, t.month, t.day);
  const std::string category = core::jsonString(record, "category");
  const std::vector<SessionLine> lines = sessionLines(record);
  FormattedExport out;
  out.fileName = "Session_" + date + "_" + fileSafeTitle(kept.title.empty() ? category : kept.title) + "." + format;
  std::string& b = out.body;
  if (format == "txt") {
    out.contentType = "text/plain; charset=utf-8";
    // A header line of title or category, start date with HH:MM and duration, then a blank line.
    b = oneLine(kept.title.empty() ? category : kept.title) + " | " + date + core::strf(" %02d:%02d", t.hour, t.minute) +
        " | " + durationText(record) + "\n\n";
    // A line spoken by several people gives one text line per speaker.
    for (const auto& l : lines)
      for (const auto& run : l.runs) b += offsetStamp(l.offsetS) + " " + runLine(run) + "\n";
  } else if (format == "srt") {
    // SRT cues are numbered from 1, use a comma before the milliseconds and end with a blank line.
    out.contentType = "application/x-subrip; charset=utf-8";
    for (size_t i = 0; i < lines.size(); ++i) {
      b += std::to_string(i + 1) + "\n" + cueTime(lines[i].offsetS, ',') + " --> " + cueTime(cueEnd(lines, i), ',') + "\n";
      for (const auto& run : lines[i].runs) b += runLine(run) + "\n";
      b += "\n";
    }
  } else if (format == "vtt") {
    // WebVTT needs the WEBVTT header and a period before the milliseconds; a named run goes in a
    // <v Speaker> voice tag.
    out.contentType = "text/vtt; charset=utf-8";
    b = "WEBVTT\n\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      b += cueTime(lines[i].offsetS, '.') + " --> " + cueTime(cueEnd(lines, i), '.') + "\n";
      for (const auto& run : lines[i].runs)
        b += (run.speaker.empty() ? "" : "<v " + vttEscape(run.speaker) + ">") + vttEscape(run.text) + "\n";
      b += "\n";
    }
  } else {
    // The same four fields as the get route's reply, plus a trailing newline.
    out.contentType = "application/json";
    b = core::toJSON(core::jsonMap(
            {{"lines", linesJson(lines)}, {"notes", kept.notes}, {"session", record}, {"title", kept.title}})) +
        "\n";
  }
  return out;
}

// Checks run as token, format, then id, so an unknown format is 400 even without an id. "markdown"
// is an alias of "md", and no format means Markdown, built by buildExport from the record and id
// alone.
void handleExportRequest(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  std::string id = r.query("id");
  std::string format = r.query("format");
  if (format == "markdown") format = "md";
  if (!format.empty() && format != "md" && format != "txt" && format != "srt" && format != "vtt" && format != "json")
    return core::httpError(r, 400, "unknown format: " + format + " (md, txt, srt, vtt or json)");
  if (id.empty()) return core::httpError(r, 400, "id query parameter required");
  SessionIndex& index = sessionIndex(tool.store);
  auto record = index.record(id);
  // A session the index cannot find or read gives 404 with the index's message.
  if (!record) return core::httpError(r, 404, record.error());
  std::string body, contentType, fileName;
  if (format.empty() || format == "md") {
    ExportDocument doc = buildExport(*record, id);
    body = std::move(doc.markdown);
    contentType = "text/markdown; charset=utf-8";
    fileName = std::move(doc.fileName);
  } else {
    // Only the non-Markdown formats receive the kept title and notes.
    FormattedExport doc = formatExport(format, *record, index.kept(id));
    body = std::move(doc.body);
    contentType = std::move(doc.contentType);
    fileName = std::move(doc.fileName);
  }
  r.res.status = 200;
  // An attachment disposition makes browsers download the body; headerSafe keeps the name within
  // its quotes.
  r.res.set_header("Content-Disposition", "attachment; filename=\"" + headerSafe(fileName) + "\"");
  r.res.set_content(body, contentType);
}

namespace {

void handleHistory(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  bool more = false;
  // limit is 1 to 200, 10 when missing or bad; before is a session id cursor, so only ids sorting
  // below it are listed, walking back from the end of the file, and more tells whether any remain.
  auto items = sessionIndex(tool.store).history(boundedInt(r.query("limit"), 200, 10), r.query("before"), more);
  Json list = Json::array();
  for (const auto& s : items)
    list.push_back(core::jsonMap({{"category", s.category},
                                  {"duration_s", s.durationS},
                                  {"lines", s.lines},
                                  {"recovered", s.recovered},
                                  {"session_id", s.sessionID},
                                  {"started_at", s.startedAt},
                                  {"stopped_at", s.stoppedAt},
                                  {"title", s.title}}));
  core::writeJSON(r, core::jsonMap({{"more", more}, {"sessions", list}}));
}

// The full record with its parsed lines and kept title and notes; an empty id is 400, an unknown
// one 404.
void handleGet(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  std::string id = r.query("id");
  if (id.empty()) return core::httpError(r, 400, "id query parameter required");
  SessionIndex& index = sessionIndex(tool.store);
  auto record = index.record(id);
  if (!record) return core::httpError(r, 404, record.error());
  KeptNotes kept = index.kept(id);
  core::writeJSON(r, core::jsonMap({{"lines", linesJson(sessionLines(*record))},
                                    {"notes", kept.notes},
                                    {"session", *record},
                                    {"title", kept.title}}));
}

// Only hit parts carry "hit": true; title and notes snippets pass an empty offset, 0 and no
// speaker.
Json snippetJson(const std::string& offset, long long offsetS, const std::string& speaker,
                 const std::vector<SnippetPart>& parts) {
  Json list = Json::array();
  for (const auto& p : parts)
    list.push_back(p.hit ? core::jsonMap({{"hit", true}, {"text", p.text}}) : core::jsonMap({{"text", p.text}}));
  return core::jsonMap({{"offset", offset}, {"offset_s", offsetS}, {"parts", list}, {"speaker", speaker}});
}

// A bad query (too long, not UTF-8, blank) gets status 400 with an error body; limit is 1 to 100,
// 20 by default.
void handleSearch(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  const std::string q = r.query("q");
  auto query = parseQuery(q);
  if (!query) {
    r.res.status = 400;
    return core::writeJSON(r, core::errorJSON(query.error()));
  }
  SessionIndex& index = sessionIndex(tool.store);
  Json results = Json::array();
  for (const auto& hit : index.search(*query, boundedInt(r.query("limit"), 100, 20))) {
    Json snippets = Json::array();
    // Snippets from the lines first, then from the title and the notes.
    if (!hit.lines.empty()) {
      // The record is read from the byte range the index noted, with a whole-file lookup when it
      // has moved; an unreadable record just gives no line snippets.
      if (auto rec = index.readRecord(hit.session.sessionID, hit.fileOffset, hit.fileLength)) {
        const auto lines = sessionLines(*rec);
        for (uint32_t i : hit.lines) {
          // A hit line past the end of the record read back is skipped.
          if (i >= lines.size()) continue;
          auto parts = snippetParts(lines[i].text, *query);
          if (parts.empty()) parts.push_back({lines[i].text, false});  // the hit is a speaker's name
          snippets.push_back(snippetJson(offsetStamp(lines[i].offsetS), lines[i].offsetS, lines[i].speaker(), parts));
        }
      }
    }
    // Title, then notes, fill up to three snippets in all; a text with no matching word adds
    // nothing.
    if (snippets.size() < 3 && (hit.inTitle || hit.inNotes)) {
      KeptNotes kept = index.kept(hit.session.sessionID);
      for (const std::string* text : {&kept.title, &kept.notes}) {
        if (snippets.size() >= 3) break;
        auto parts = snippetParts(*text, *query);
        if (!parts.empty()) snippets.push_back(snippetJson("", 0, "", parts));
      }
    }
    // hits is the session's total match count over all terms, not the number of snippets.
    results.push_back(core::jsonMap({{"category", hit.session.category},
                                     {"duration_s", hit.session.durationS},
                                     {"hits", hit.hits},
                                     {"session_id", hit.session.sessionID},
                                     {"snippets", snippets},
                                     {"started_at", hit.session.startedAt},
                                     {"title", hit.session.title}}));
  }
  core::writeJSON(r, core::jsonMap({{"query", q}, {"results", results}}));
}

// The session must be in the index before notes are kept, and an empty title comes from the notes
// through keptTitle. A body that does not decode or lacks session_id is 400; lookup and store
// failures come back as an error body.
void handleKeepNotes(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r)) return;
  if (!core::requireToken(tool, r)) return;
  std::string id, title, notes;
  if (!decodeStringFields(r.body(), {{"session_id", &id}, {"title", &title}, {"notes", &notes}}) || id.empty())
    return core::httpError(r, 400, "session_id required");
  auto record = sessionIndex(tool.store).record(id);
  if (!record) return core::writeJSON(r, core::errorJSON(record.error()));
  if (auto kept = keepNotes(tool.store, id, keptTitle(title, notes), notes); !kept)
    return core::writeJSON(r, core::errorJSON(kept.error()));
  core::writeJSON(r, core::jsonMap({{"saved", true}}));
}

}  // namespace

// Each lambda captures tool by reference, so the tool must outlive the router; the export route is
// registered elsewhere.
void registerHistoryRoutes(core::Router& router, core::Tool& tool) {
  router.add("/sessions/history", [&tool](core::Request& r) { handleHistory(tool, r); });
  router.add("/sessions/get", [&tool](core::Request& r) { handleGet(tool, r); });
  router.add("/sessions/search", [&tool](core::Request& r) { handleSearch(tool, r); });
  router.add("/sessions/notes", [&tool](core::Request& r) { handleKeepNotes(tool, r); });
}

}  // namespace archive
