// The session archive: the read side of sessions.jsonl (listing, lookup,
// Markdown export) and the delete that rewrites it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/sessions_file.h"
#include "core/server.h"
#include "core/text.h"
#include "core/tool.h"

namespace archive {

// Records newest first; with `before` set only those whose "session_id" sorts
// strictly before it; at most `limit` when limit > 0. nullopt when the file
// cannot be read or holds no readable record (the listing's null), an empty
// list when records exist but none passes the cursor.
std::optional<std::vector<core::Json>> listSessions(const std::string& store, int limit, const std::string& before);

// The first record in file order with this exact "session_id" (kept in core,
// beside the file's other readers, since recording looks records up too).
using core::findSessionByID;

// The "limit" query value: an integer from 1 to 200, anything else gives 10.
int parseLimit(const std::string& text);

// A record's "started_at" in its own offset; the zero instant when it does
// not parse (its error text is kept for callers that must report it).
struct SessionStart {
  core::ParsedTime time;
  double unixSeconds = 0;
  std::string error;  // empty when "started_at" parsed
};
SessionStart sessionStart(const core::Json& record);

// Whole seconds from the start to a transcript's Unix time, truncated, never negative.
long long elapsedSeconds(double startUnix, double timestamp);
// "[m:ss]", minutes not folded into hours.
std::string offsetStamp(long long seconds);
// "[m:ss]" from the start to a transcript's Unix time: offsetStamp(elapsedSeconds(...)).
std::string elapsedStamp(double startUnix, double timestamp);

// The transcripts worth reading back: engine "elevenlabs" with a final text,
// as (stamp, text) lines in record order.
std::vector<std::pair<std::string, std::string>> exportedLines(const core::Json& record, double startUnix);

// Speaker names of the record's transcripts without "?" and noise words, each
// once in order of first appearance; the record's user when none is left.
std::vector<std::string> attendees(const core::Json& record);

// The Markdown export of one record and its download file name.
struct ExportDocument {
  std::string markdown;
  std::string fileName;
};
ExportDocument buildExport(const core::Json& record, const std::string& requestedID);

// The delete's new file content: every record with this id dropped, other
// lines kept trimmed (malformed ones unchanged), blank lines dropped.
std::string withoutSession(const std::string& fileText, const std::string& id);

// "/sessions", "/sessions/export" and "/sessions/delete".
void registerSessionArchiveRoutes(core::Router& router, core::Tool& tool);

}  // namespace archive
