// Recording sessions: start and stop, the session record and sessions.jsonl,
// the cost report to the hub chat and the copy of the record sent to the hub.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "core/tool.h"

namespace recording {

// The valid categories, in order; matching is exact.
const std::vector<std::string>& categories();
bool isValidCategory(const std::string& category);
// "[working meeting testing private public]"
std::string categoryListText();

// "s-2025-03-14-0930-meeting": the local start time to the minute and the category.
std::string sessionIDFor(core::TimePoint start, const std::string& category);

// <store>/chunks/<id>
std::string chunkDir(const std::string& store, const std::string& sessionID);

// Starts a session: returns its id, or "already recording session ..." /
// "invalid category ...". A second start in the same minute and category gets
// "-2", "-3", ... after the id so that its chunk folder and record stay apart
// from the first one's.
std::expected<std::string, std::string> startSession(core::Tool& tool, const std::string& category);

// Stops the running session and returns its record, or "not recording".
// The capture loop first hands over its last, partly filled chunk (waiting at
// most a few seconds for it).
std::expected<core::Json, std::string> stopSession(core::Tool& tool);

// The record of a finished session (keys ascending; "transcripts" null when empty).
core::Json buildSessionRecord(const std::string& sessionID, const std::string& category, int64_t chunks,
                              int64_t durationSeconds, double costUSD, const std::string& machine,
                              const std::string& user, core::TimePoint startedAt, core::TimePoint stoppedAt,
                              const std::vector<core::Transcript>& transcripts);

// Appends the record as one line of sessions.jsonl.
void appendSessionsLog(const core::Tool& tool, const core::Json& record);

// Sends the record to the hub ("/api/v1/transcripts"); blocks until done.
void syncSessionToHub(const core::Json& record);
// The same on the hub-sync queue.
void startHubSync(const core::Json& record);

// At the program's end: stops a running session, lets the work under way
// (hub requests, syncs, archive updates) finish within `deadline`, and leaves
// chunks not yet sent queued on disk for the next start. False when work was
// still running at the deadline.
bool shutdownRecording(core::Tool& tool, std::chrono::milliseconds deadline);

// At the program's start: files sessions an earlier run left unfiled and
// takes up the chunks it left queued.
void resumeRecording(core::Tool& tool);

// The cost ticker of one session; returns when the session's token is
// cancelled or another (or no) session is running at a tick.
void periodicCostPost(core::Tool& tool, std::shared_ptr<core::CancelToken> cancel, const std::string& sessionID,
                      const std::string& category, std::chrono::milliseconds period);

// The chat space of the cost reports: "tovin-agents" for an empty user or
// "morva-limited", else "<user>-agents".
std::string costReportSpace(const std::string& user);
// "[pc7] s-... · meeting · 3m5s · 37 chunks · $0.0111"
std::string costReportText(const std::string& machine, const std::string& sessionID, const std::string& category,
                           std::chrono::steady_clock::duration elapsed, int64_t chunks, double costUSD);

// The cost report period: 60 s, or MORVA_COST_PERIOD_MS milliseconds when that
// variable holds a positive number (read at each session start; tests use it
// so that they never wait a whole minute).
std::chrono::milliseconds costReportPeriod();

}  // namespace recording
