/*
 * Backs the meeting-minutes pages: a configured PM repository folder, a minutes template, minutes
 * generated by the hub, and saving minutes with a transcript into that folder. The folder path
 * lives in the store config, is checked for existence on every read and for writability by writing
 * and removing a probe file. The template is fetched with the tool token and held in one
 * process-wide cache for a fresh period, with a built-in text as fallback. Generation sends only a
 * template already in that cache, so fetching the template first is what gets it to the hub.
 * Generated and saved notes are also kept per session through keepNotes, where history search and
 * exports read them.
 */
#include "archive/notes.h"

#include <filesystem>

#include "archive/history.h"
#include "archive/request_body.h"
#include "archive/session_notes.h"
#include "core/console.h"
#include "archive/sessions_archive.h"
#include "core/paths.h"
#include "core/hub.h"
#include "core/identity.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/folder_chooser.h"

namespace archive {

namespace fs = std::filesystem;
using core::Json;

// Answered when there is no token or the fetch fails; nothing in this file fills the braces.
const char* const kBuiltinTemplate =
    "# Meeting Minutes: {Title}\n"
    "\n"
    "**Date:** {Date}\n"
    "**Duration:** {Duration}\n"
    "**Category:** {Category}\n"
    "**Attendees:** {Attendees}\n"
    "\n"
    "## Purpose\n"
    "{Why the meeting was held}\n"
    "\n"
    "## Decisions\n"
    "1. {Decision 1}\n"
    "2. {Decision 2}\n"
    "\n"
    "## Action Items\n"
    "| Owner | Task | Due Date |\n"
    "|-------|------|----------|\n"
    "| {Owner} | {Task} | {Due Date} |\n"
    "\n"
    "## Lessons Learned\n"
    "{What went well, what to improve}\n"
    "\n"
    "## Next Steps\n"
    "{What happens after}\n"
    "\n"
    "## References\n"
    "{Links, docs, tickets}\n";

namespace {
// Joined to the git server base by gitURL; any reply other than 200 falls back to the built-in
// template.
const char* const kTemplatePath = "/api/v1/repos/morva-ltd/pm/raw/meetings/MEETING_MINUTES_RULES.md";
const char* const kChooserPrompt = "Select your PM repo folder";

// Absent keys become JSON null so each listed key appears in the request body.
Json valueOrNull(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

}  // namespace

// An unset path, or one that no longer exists or cannot be checked, reads as empty, which callers
// treat as not configured.
std::string pmRepoPath() {
  std::string path = core::readConfigKey(core::storeConfigPath(), "pmRepoPath");
  if (path.empty()) return {};
  std::error_code ec;
  return fs::exists(path, ec) ? path : std::string();
}

std::expected<void, std::string> savePmRepoPath(const std::string& folder) {
  return core::setConfigKey(core::storeConfigPath(), "pmRepoPath", folder, 0644);
}

// Writability is tested by really creating a probe file and removing it; a failed removal is
// ignored and still counts as writable.
bool writeTest(const std::string& folder) {
  fs::path probe = fs::path(folder) / ".morva-write-test";
  if (!platform::writeFile(probe.string(), "test", 0644)) return false;
  std::error_code ec;
  fs::remove(probe, ec);
  return true;
}

// A copy taken under the cache lock; empty until notesTemplate has stored a text.
std::string TemplateCache::cached() {
  std::lock_guard lock(mu);
  return text;
}

// One cache for the whole process, built on first use.
TemplateCache& templateCache() {
  static TemplateCache cache;
  return cache;
}

// A cached text younger than kFreshFor is served as is. Otherwise the built-in template is the
// default answer, replaced by the fetched body only on HTTP 200, and an empty token skips the
// fetch. Whichever answer wins is cached, so the built-in text is also kept for kFreshFor and the
// next fetch waits that long. The fetch runs without the lock, so two callers may both fetch.
TemplateAnswer notesTemplate(TemplateCache& cache, const std::string& token, const NowFn& now) {
  {
    std::lock_guard lock(cache.mu);
    if (!cache.text.empty() && now() - cache.filledAt < TemplateCache::kFreshFor) return {"gitea-cached", cache.text};
  }
  TemplateAnswer answer{"hardcoded", kBuiltinTemplate};
  if (!token.empty()) {
    auto res = core::getURL(core::gitURL(kTemplatePath), core::tokenAuth(token), 10000);
    if (res && res->status == 200) answer = {"gitea", res->body};
  }
  std::lock_guard lock(cache.mu);
  cache.text = answer.text;
  cache.filledAt = now();
  return answer;
}

// Copies selected record fields under the request's camelCase names; the template key is left out,
// not set to null, when nothing is cached.
Json generateRequestBody(const Json& record, const std::string& cachedTemplate) {
  // Keys in ascending order, as the writer emits maps.
  Json body = Json::object();
  body["category"] = valueOrNull(record, "category");
  body["durationSeconds"] = valueOrNull(record, "duration_s");
  body["sessionId"] = valueOrNull(record, "session_id");
  body["startedAt"] = valueOrNull(record, "started_at");
  body["stoppedAt"] = valueOrNull(record, "stopped_at");
  if (!cachedTemplate.empty()) body["template"] = cachedTemplate;
  body["transcripts"] = valueOrNull(record, "transcripts");
  body["user"] = valueOrNull(record, "user");
  return body;
}

// Walks by UTF-8 sequence: ASCII letters, digits, '-' and '_' stay, spaces become '-', and any
// other character, a multibyte one included, becomes one '_'. E.g. "Q3 café!" gives "Q3-caf__"; an
// empty title gives an empty string.
std::string fileSafeTitle(const std::string& title) {
  std::string out;
  for (size_t i = 0; i < title.size();) {
    char c = title[i];
    size_t len = core::utf8SequenceLength(title, i);
    if (len == 0) len = 1;  // a stray byte counts as one character
    bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == ' ' || c == '-' || c == '_');
    out += !keep ? '_' : c == ' ' ? '-' : c;
    i += len;
  }
  return out;
}

// A requested title wins; otherwise the category with an ASCII first letter upper-cased ("standup"
// gives "Standup"), or "Meeting" when there is none.
std::string minutesTitle(const std::string& requested, const Json& record) {
  if (!requested.empty()) return requested;
  std::string category = core::jsonString(record, "category");
  if (category.empty()) return "Meeting";
  if (category[0] >= 'a' && category[0] <= 'z') category[0] = static_cast<char>(category[0] - 'a' + 'A');
  return category;
}

// Fails only when started_at does not parse. The folder is meetings/DD.MM.YYYY.HH-MM.meeting from
// the start time; the minutes name carries the date and the file-safe title, the transcript name
// only the date.
std::expected<MeetingFiles, std::string> meetingFiles(const Json& record, const std::string& title) {
  SessionStart start = sessionStart(record);
  if (!start.error.empty()) return std::unexpected("invalid started_at: " + start.error);
  const auto& t = start.time;
  std::string date = core::strf("%04d-%02d-%02d", t.year, t.month, t.day);
  std::string safeTitle = fileSafeTitle(title);

  MeetingFiles files;
  files.folder = "meetings/" + core::strf("%02d.%02d.%04d.%02d-%02d.meeting", t.day, t.month, t.year, t.hour, t.minute);
  files.minutesName = "Minutes_" + date + "_" + safeTitle + ".md";
  files.transcriptName = "Transcript_" + date + ".md";

  auto duration = record.find("duration_s");
  // A missing or non-numeric duration prints as 0 seconds.
  std::string durationText =
      duration != record.end() && duration->is_number() ? core::formatNumber(duration->get<double>()) : "0";
  std::string& md = files.transcript;
  md = "# Transcript: " + safeTitle + "\n\n";
  md += "**Date:** " + date + core::strf(" %02d:%02d", t.hour, t.minute) + "\n";
  md += "**Duration:** " + durationText + "s\n";
  md += "**Category:** " + core::jsonString(record, "category") + "\n\n";
  md += "---\n\n";
  // Each exported line is a stamp and its text followed by a blank line; exportedLines gets the
  // start in unix seconds for its stamps.
  for (const auto& [stamp, text] : exportedLines(record, start.unixSeconds)) md += stamp + " " + text + "\n\n";
  return files;
}

namespace {

// exists is true only for a configured path present on disk; writable is probed on every call.
void handlePmPath(core::Tool& tool, core::Request& r) {
  if (!core::requireToken(tool, r)) return;
  std::string path = pmRepoPath();
  bool writable = !path.empty() && writeTest(path);
  core::writeJSON(r, core::jsonMap({{"exists", !path.empty()}, {"path", path}, {"writable", writable}}));
}

// Trailing slashes are stripped, so "/repo/" is saved as "/repo", and a choice of just "/" trims
// to empty and is refused. Cancelling the chooser answers "cancelled" and saves nothing.
void handleBrowsePmPath(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r)) return;
  if (!core::requireToken(tool, r)) return;
  auto chosen = platform::chooseFolder(kChooserPrompt);
  if (!chosen) return core::writeJSON(r, core::errorJSON("cancelled"));
  std::string folder = core::trim(*chosen);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return core::writeJSON(r, core::errorJSON("no path selected"));
  if (auto saved = savePmRepoPath(folder); !saved) return core::writeJSON(r, core::errorJSON("failed to save: " + saved.error()));
  bool writable = writeTest(folder);
  core::writeJSON(r, core::jsonMap({{"exists", true}, {"path", folder}, {"writable", writable}}));
}

// source tells whether the text came from the cache, a fresh fetch or the built-in fallback.
void handleTemplate(core::Tool& tool, core::Request& r) {
  TemplateAnswer answer = notesTemplate(templateCache(), tool.token());
  core::writeJSON(r, core::jsonMap({{"source", answer.source}, {"template", answer.text}}));
}

// Generated minutes are kept beside the archive for the history; the reply
// goes to the page unchanged either way.
void keepGenerated(core::Tool& tool, const std::string& id, const Json& reply) {
  auto notes = reply.find("notes");
  // A reply without string notes keeps nothing; a missing title falls back to the notes' heading
  // through keptTitle, and a store failure is only logged.
  if (notes == reply.end() || !notes->is_string()) return;
  auto title = reply.find("title");
  std::string given = title != reply.end() && title->is_string() ? title->get<std::string>() : "";
  const std::string text = notes->get<std::string>();
  if (auto kept = keepNotes(tool.store, id, keptTitle(given, text), text); !kept)
    core::sayErr("[notes] keep notes of " + id + ": " + kept.error());
}

// Only a session found in the sessions file is sent, and the hub call may take up to 35 s. A reply
// that is not a JSON object is an error whatever its status; a 200 object is kept and passed on
// unchanged, any other status becomes its error field or an HTTP status message.
void handleGenerate(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r)) return;
  if (!core::requireToken(tool, r)) return;
  std::string id;
  if (!decodeStringFields(r.body(), {{"session_id", &id}}) || id.empty())
    return core::httpError(r, 400, "session_id required");
  auto record = findSessionByID(tool.store, id);
  if (!record) return core::writeJSON(r, core::errorJSON(record.error()));
  // Only a template that the template endpoint already fetched is sent.
  Json body = generateRequestBody(*record, templateCache().cached());
  auto res = core::postJSON(core::hubURL("/api/v1/notes/generate"), core::tokenAuth(tool.token()),
                            core::toJSON(body), 35000);
  if (!res) return core::writeJSON(r, core::errorJSON("LLM request failed: " + res.error()));
  std::string parseError;
  auto reply = core::parseJSON(res->body, &parseError);
  // A reply that parsed but is not an object needs its own message, since parseError is empty
  // then.
  if (reply && !reply->is_object()) parseError = "reply is not a JSON object";
  if (!reply || !reply->is_object()) return core::writeJSON(r, core::errorJSON("failed to parse LLM response: " + parseError));
  if (res->status == 200) {
    keepGenerated(tool, id, *reply);
    return core::writeJSON(r, *reply);
  }
  std::string hubError = core::jsonString(*reply, "error");
  if (hubError.empty()) hubError = core::strf("HTTP %d from bot server", res->status);
  core::writeJSON(r, core::errorJSON(hubError));
}

// Checks run as inputs, repo, session, then file names, so nothing is written for a bad request. A
// minutes write failure is reported; the transcript is written without reporting its result.
void handleSave(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r)) return;
  if (!core::requireToken(tool, r)) return;
  std::string id, notes, title;
  if (!decodeStringFields(r.body(), {{"session_id", &id}, {"notes_markdown", &notes}, {"title", &title}}) ||
      id.empty() || notes.empty())
    return core::httpError(r, 400, "session_id and notes_markdown required");
  std::string repo = pmRepoPath();
  if (repo.empty()) return core::writeJSON(r, core::errorJSON("PM repo not found"));
  auto record = findSessionByID(tool.store, id);
  if (!record) return core::writeJSON(r, core::errorJSON(record.error()));
  auto files = meetingFiles(*record, minutesTitle(title, *record));
  if (!files) return core::writeJSON(r, core::errorJSON(files.error()));

  // The meeting folder and its files stay inside the PM folder even where a
  // link in the repository points elsewhere.
  auto confined = core::confinedPath(repo, files->folder);
  if (!confined) return core::writeJSON(r, core::errorJSON("failed to create folder: " + files->folder + ": " + confined.error()));
  fs::path folder = *confined;
  std::error_code ec;
  // create_directories does not fail on an existing folder, so saving into the same meeting folder
  // again goes ahead.
  fs::create_directories(folder, ec);
  if (ec) return core::writeJSON(r, core::errorJSON("failed to create folder: " + ec.message()));
  auto minutes = core::childPath(folder.string(), files->minutesName);
  if (!minutes) return core::writeJSON(r, core::errorJSON("failed to write notes: " + files->minutesName + ": " + minutes.error()));
  if (auto w = platform::writeFileAtomic(*minutes, notes, 0644); !w)
    return core::writeJSON(r, core::errorJSON("failed to write notes: " + w.error()));
  const std::string transcript = (folder / files->transcriptName).string();
  if (core::childPath(folder.string(), files->transcriptName))
    (void)platform::writeFileAtomic(transcript, files->transcript, 0644);  // not reported, as a rule

  // Notes are kept for the history only after the minutes file is written; failing to keep them is
  // logged and the save still reports success.
  if (auto kept = keepNotes(tool.store, id, keptTitle(title, notes), notes); !kept)
    core::sayErr("[notes] keep notes of " + id + ": " + kept.error());
  core::writeJSON(r, core::jsonMap({{"folder", folder.string()},
                                    {"minutes_path", *minutes},
                                    {"saved", true},
                                    {"transcript_path", transcript}}));
}

}  // namespace

// Each lambda captures tool by reference, so the tool must outlive the router.
void registerNotesRoutes(core::Router& router, core::Tool& tool) {
  router.add("/notes/pm-path", [&tool](core::Request& r) { handlePmPath(tool, r); });
  router.add("/notes/browse-pm-path", [&tool](core::Request& r) { handleBrowsePmPath(tool, r); });
  router.add("/notes/template", [&tool](core::Request& r) { handleTemplate(tool, r); });
  router.add("/notes/generate", [&tool](core::Request& r) { handleGenerate(tool, r); });
  router.add("/notes/save", [&tool](core::Request& r) { handleSave(tool, r); });
}

}  // namespace archive
