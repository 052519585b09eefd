/*
 * Turns an archived session record into lines for viewing and export. sessionLines takes each
 * transcript with a final text and gives it an offset into the session, its engine and chunk id,
 * and its text cut into speaker runs by speakerRuns. lineJson then renders one such line as a JSON
 * object.
 */
#include "archive/session_lines.h"

#include <algorithm>

#include "archive/sessions_archive.h"
#include "core/text.h"
#include "core/transcript.h"

namespace archive {

using core::Json;

std::vector<SpeakerRun> speakerRuns(const std::string& speakers, const std::string& finalText) {
  std::vector<SpeakerRun> runs;
  auto add = [&runs](std::string speaker, std::string_view text) {
    std::string t = core::trim(text);
    if (!t.empty()) runs.push_back({std::move(speaker), std::move(t)});
  };
  size_t open = speakers.find('[');
  add("", std::string_view(speakers).substr(0, open));
  while (open != std::string::npos) {
    size_t next = speakers.find('[', open + 1);
    std::string_view piece = std::string_view(speakers).substr(open + 1, next == std::string::npos ? std::string::npos : next - open - 1);
    size_t close = piece.find(']');
    // A piece without "]", or one that starts with it as in "[]x", becomes an unnamed run that
    // keeps its bracket, so none of the text is dropped.
    if (close != std::string_view::npos && close > 0)
      add(std::string(piece.substr(0, close)), piece.substr(close + 1));
    else
      add("", std::string_view(speakers).substr(open, piece.size() + 1));  // no name: the text as it is
    open = next;
  }
  // This ensures there is at least one run, which SessionLine::speaker() needs because it reads
  // runs.front().
  if (runs.empty()) runs.push_back({"", finalText});
  return runs;
}

std::vector<SessionLine> sessionLines(const Json& record) {
  std::vector<SessionLine> out;
  auto list = record.find("transcripts");
  if (list == record.end() || !list->is_array()) return out;
  // This is read once per record. A record whose "started_at" does not parse falls back to the
  // year-1 start given by sessionStart.
  const double start = sessionStart(record).unixSeconds;
  for (const auto& v : *list) {
    if (!v.is_object()) continue;
    core::Transcript t = core::transcriptFromJson(v);
    if (t.Final.empty()) continue;
    SessionLine line;
    if (t.Engine == "elevenlabs" && t.ChunkID >= 1) {
      // Chunks count from 1 and are taken as 5 s apart, so chunk 3 starts at 10 s. The cap keeps
      // the product within long long.
      line.offsetS = (std::min<long long>(t.ChunkID, 1'000'000'000'000) - 1) * 5;  // bounded: no overflow
    } else {
      line.offsetS = elapsedSeconds(start, t.Timestamp);
    }
    line.text = t.Final;
    line.runs = speakerRuns(t.Speakers, t.Final);
    line.engine = t.Engine;
    line.chunkID = t.ChunkID;
    out.push_back(std::move(line));
  }
  return out;
}

Json lineJson(const SessionLine& line) {
  Json runs = Json::array();
  for (const auto& r : line.runs) runs.push_back(core::jsonMap({{"speaker", r.speaker}, {"text", r.text}}));
  return core::jsonMap({{"chunk_id", line.chunkID},
                        {"engine", line.engine},
                        {"offset", offsetStamp(line.offsetS)},
                        {"offset_s", line.offsetS},
                        {"runs", runs},
                        {"speaker", line.speaker()},
                        {"text", line.text}});
}

}  // namespace archive
