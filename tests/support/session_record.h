// A stored session record for archive fixtures: a meeting of 2 m 5 s started
// at 09:30 on 14 March 2025 (+01:00) by dedo on box, keys sorted as the
// program writes them. `extra` replaces or adds keys.
#pragma once

#include <string>

#include "core/json.h"

namespace testsupport {

inline std::string sessionRecordLine(const std::string& id, const core::Json& transcripts,
                                     const core::Json& extra = core::Json::object()) {
  core::Json rec = core::jsonMap({{"category", "meeting"},
                                  {"chunk_count", 2},
                                  {"duration_s", 125},
                                  {"elevenlabs_cost_usd", 0.001},
                                  {"machine", "box"},
                                  {"session_id", id},
                                  {"started_at", "2025-03-14T09:30:00+01:00"},
                                  {"stopped_at", "2025-03-14T09:32:05+01:00"},
                                  {"transcripts", transcripts},
                                  {"user", "dedo"}});
  for (auto it = extra.begin(); it != extra.end(); ++it) rec[it.key()] = it.value();
  return core::toJSON(core::sortedKeys(rec));
}

}  // namespace testsupport
