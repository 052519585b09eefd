// One recognised utterance, as it travels from recognition to the live list,
// the event stream and the session record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace core {

struct Transcript {
  int64_t ID = 0;
  std::string Engine;
  std::string Draft;        // omitted from JSON when empty
  std::string Final;        // omitted when empty
  std::string Translation;  // omitted when empty
  std::string Lang;         // omitted when empty
  std::string Speakers;     // omitted when empty
  double Timestamp = 0;     // Unix seconds, millisecond precision
  std::string Machine;
  std::string Category;
  std::string SessionID;
  int64_t ChunkID = 0;
  std::string State;  // "final", or anything else for interim text

  bool operator==(const Transcript&) const = default;
};

// The JSON form: keys in field order, empty optional texts left out.
Json toJson(const Transcript& t);
// A transcript list as stored and reported: an array, or null when empty.
Json transcriptListJson(const std::vector<Transcript>& list);
// Reads a stored transcript; every key is optional.
Transcript transcriptFromJson(const Json& v);

}  // namespace core
