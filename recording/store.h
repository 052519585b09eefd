// The transcript store (live list, transcripts.log, meeting feed, events) and
// the spelling dictionary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/tool.h"

namespace recording {

// Stores one transcript in the live list (replacing the entry with the same
// engine and chunk id), logs it, feeds final hub transcripts to the hub's
// meeting view and announces it as "refined" or "draft".
void addTranscript(core::Tool& tool, const core::Transcript& transcript);

// Words of `text` after the overlap with the end of `earlier`: the longest run
// of 2 to 20 words that ends `earlier` and begins `text` (letter case aside)
// is dropped. Returns `text` unchanged when there is none.
std::string trimOverlap(const std::string& earlier, const std::string& text);

// Equality under simple case folding (ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic letters).
bool equalFold(std::string_view a, std::string_view b);

// One line of transcripts.log (with its line feed).
std::string transcriptLogLine(core::TimePoint at, const core::Transcript& t);

// The 16 built-in correction rules, as compact JSON without a line feed.
std::string seedDictionaryText();

// Loads <store>/dictionary.json into tool.customSpelling, seeding the file
// when it is missing or holds no rules. A file that is not a JSON array is
// set aside as dictionary.json.bad-<time> (with a warning) before seeding.
void loadDictionary(core::Tool& tool);

}  // namespace recording
