// The history of recorded sessions for the pages: the light list, one
// session with its lines, word search, exports in several formats and the
// kept titles and notes.
#pragma once

#include <string>

#include "archive/session_notes.h"
#include "core/json.h"
#include "core/server.h"
#include "core/tool.h"

namespace archive {

// An export of one session in a format other than Markdown.
struct FormattedExport {
  std::string body;
  std::string contentType;
  std::string fileName;  // "Session_DATE_TITLE.EXT"
};
// Formats: "txt", "srt", "vtt", "json". `kept` gives the title and notes.
FormattedExport formatExport(const std::string& format, const core::Json& record, const KeptNotes& kept);

// "HH:MM:SS,mmm" (SRT) or "HH:MM:SS.mmm" (VTT) for whole seconds.
std::string cueTime(long long seconds, char separator);

// The title kept for a session's notes: the given title, else the heading of
// the notes (titleFromNotes).
std::string keptTitle(const std::string& title, const std::string& notes);

// "/sessions/history", "/sessions/get", "/sessions/search", "/sessions/notes".
void registerHistoryRoutes(core::Router& router, core::Tool& tool);

// The "/sessions/export" route: Markdown by default, other formats by "format".
void handleExportRequest(core::Tool& tool, core::Request& r);

}  // namespace archive
