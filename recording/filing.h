// Keeping a session's record whole: transcripts and costs that arrive after
// the session was filed go into its archived record (which is then sent to
// the hub again), and a session that was recording when the program died is
// filed at the next start from what its chunk folder kept.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/tool.h"

namespace recording {

// Adds a chunk's cost to its running session and returns the figure to
// print: the session's cost so far, or the chunk's own cost when the session
// has stopped (a stopped session's record counts each newly transcribed
// chunk once when the transcript is merged into it).
double addChunkCost(core::Tool& tool, const std::string& sessionID, double usd);

// Merges a transcript of an archived session into its record (replacing the
// entry of the same engine and chunk id, or adding it with its chunk's cost),
// on the archive queue; records touched together are rewritten once and sent
// to the hub once.
void fileLateTranscript(core::Tool& tool, const core::Transcript& t);

// The running session's file in its chunk folder: what a
// restart needs to file the session if the program dies before the stop.
// Rewritten at every chunk; removed once the record is in the archive.
inline constexpr const char* kSessionMarkerName = "session.json";
void writeSessionMarker(const core::Tool& tool, const std::string& sessionID, const std::string& category,
                        core::TimePoint startedAt, int64_t chunks);
// The same from the running session's state, after a chunk was counted.
void updateSessionMarker(core::Tool& tool, const std::string& sessionID);
void removeSessionMarker(const core::Tool& tool, const std::string& sessionID);

// Appends a transcript of a session that is recording or being filed to its
// folder's "transcripts.jsonl", from which a restart rebuilds the list.
void journalTranscript(const core::Tool& tool, const core::Transcript& t);

// Files every session whose marker an earlier run left behind: its record
// (with "recovered": true) is appended to the archive and sent to the hub.
// Returns how many were filed.
int recoverSessions(core::Tool& tool);

}  // namespace recording
