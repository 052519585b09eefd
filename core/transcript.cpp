/*
 * Converts transcripts to and from the JSON form kept in session records and sent to clients.
 * toJson and transcriptFromJson use the same key names, so what one writes the other reads.
 */
#include "core/transcript.h"

namespace core {

Json toJson(const Transcript& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["engine"] = t.Engine;
  // Only these five texts are optional; id, engine, timestamp and the other fields are always
  // written, even when zero or empty.
  if (!t.Draft.empty()) j["draft"] = t.Draft;
  if (!t.Final.empty()) j["final"] = t.Final;
  if (!t.Translation.empty()) j["translation"] = t.Translation;
  if (!t.Lang.empty()) j["lang"] = t.Lang;
  if (!t.Speakers.empty()) j["speakers"] = t.Speakers;
  j["timestamp"] = t.Timestamp;
  j["machine"] = t.Machine;
  j["category"] = t.Category;
  j["session_id"] = t.SessionID;
  j["chunk_id"] = t.ChunkID;
  j["state"] = t.State;
  return j;
}

Json transcriptListJson(const std::vector<Transcript>& list) {
  // An empty list becomes JSON null rather than an empty array, so readers of a stored list must
  // accept both.
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& t : list) out.push_back(toJson(t));
  return out;
}

Transcript transcriptFromJson(const Json& v) {
  Transcript t;
  t.ID = static_cast<int64_t>(jsonNumber(v, "id"));
  t.Engine = jsonString(v, "engine");
  t.Draft = jsonString(v, "draft");
  t.Final = jsonString(v, "final");
  t.Translation = jsonString(v, "translation");
  t.Lang = jsonString(v, "lang");
  t.Speakers = jsonString(v, "speakers");
  t.Timestamp = jsonNumber(v, "timestamp");
  t.Machine = jsonString(v, "machine");
  t.Category = jsonString(v, "category");
  t.SessionID = jsonString(v, "session_id");
  t.ChunkID = static_cast<int64_t>(jsonNumber(v, "chunk_id"));
  t.State = jsonString(v, "state");
  return t;
}

}  // namespace core
