// The session archive file, sessions.jsonl: one compact JSON record per line.
// Appends and whole-file rewrites share one lock, so a rewrite never loses a
// record appended while it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "core/json.h"

namespace core {

std::string sessionsFilePath(const std::string& store);
// The folder that holds one folder of chunk files per session.
std::string chunksRoot(const std::string& store);
// The chunk folder of a session; refused when the id breaks the path rule or
// the folder resolves outside chunksRoot.
std::expected<std::string, std::string> sessionChunkDir(const std::string& store, const std::string& sessionID);

// Every session's chunk folder: (id, folder) for each folder in chunksRoot
// that is a real folder (no link) whose name passes the path rule.
std::vector<std::pair<std::string, std::string>> sessionChunkDirs(const std::string& store);

// Appends one line (the record's text plus a line feed) with a single write.
std::expected<void, std::string> appendSessionLine(const std::string& store, const std::string& line);

// Reads the file, lets `filter` compute the new content from the old, and
// replaces the file atomically, all under the archive lock.
std::expected<void, std::string> rewriteSessionsFile(
    const std::string& store, const std::function<std::string(const std::string& old)>& filter);

// How many times this program has replaced the file (the delete, late
// transcripts): readers that keep an index of it rebuild when this changes.
uint64_t sessionsFileRewrites();

// The parsed records in file order; blank and malformed lines are skipped.
std::expected<std::vector<Json>, std::string> readSessionRecords(const std::string& store);

// The first record in file order whose "session_id" is exactly `id`.
// Errors: "failed to read sessions: ..." and "session not found: <id>".
std::expected<Json, std::string> findSessionByID(const std::string& store, const std::string& id);

// The ids of archived records that begin with `prefix`.
std::set<std::string> archivedSessionIDs(const std::string& store, const std::string& prefix);

// Today's transcription cost from the archive: the sum of "elevenlabs_cost_usd"
// over the records whose id begins with "s-" and today's local date.
double dailyCostUSD(const std::string& store);

}  // namespace core
