// A session read back as lines: each transcript with a final text, when in
// the session it was said, and who said which part of it.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace archive {

struct SpeakerRun {
  std::string speaker;  // "" when the speaker text names none
  std::string text;
};

struct SessionLine {
  long long offsetS = 0;  // seconds into the session
  std::string text;       // the final text
  std::vector<SpeakerRun> runs;
  std::string engine;
  long long chunkID = 0;
  const std::string& speaker() const { return runs.front().speaker; }
};

// "[dedo] so yes [speaker_1] right" -> (dedo, "so yes"), (speaker_1, "right").
// Text before the first name is a run without speaker; runs without text are
// left out. No run at all gives one run with no speaker and `finalText`.
std::vector<SpeakerRun> speakerRuns(const std::string& speakers, const std::string& finalText);

// Every transcript of the record with a non-empty final text, in record order.
// The offset: (chunk_id - 1) * 5 s for engine "elevenlabs" with chunk_id >= 1,
// else the whole seconds from "started_at" to the transcript, 0 when negative.
std::vector<SessionLine> sessionLines(const core::Json& record);

// A line as the session view and the JSON export show it.
core::Json lineJson(const SessionLine& line);

}  // namespace archive
