// Chunk transcription through the hub: the multipart request, the reply, the
// filters, the transcript, the cost, and the translation of non-English text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/tool.h"
#include "recording/queue.h"

namespace recording {

// The transcription cost of one accepted chunk in US dollars.
inline constexpr double kChunkCostUSD = 0.000555;

// One attempt at a chunk: the hub request with `token`, then the filters,
// the transcript and its cost. Says on the console what went wrong and
// whether the chunk should be tried again (the queue decides when).
HubAttempt transcribeElevenLabs(core::Tool& tool, const std::string& sessionID, const std::string& category,
                                int64_t chunk, const std::string& wav, const std::string& token);

// "----morva" followed by the Unix time in nanoseconds.
std::string makeBoundary();
// The multipart body of the transcription request: the file part, the
// dictionary part (left out when the dictionary is empty or "[]") and the
// closing line.
std::string multipartBody(const std::string& boundary, int64_t chunk, const std::string& wav,
                          const std::string& dictionary);

struct Word {
  std::string text;
  std::string speakerID;
};
struct TranscribeReply {
  std::string text;
  std::string languageCode;
  std::vector<Word> words;
};
// Decodes the hub's reply; the error text says what did not decode.
std::expected<TranscribeReply, std::string> parseTranscribeReply(const std::string& body);

// Words grouped into runs of one speaker: "[dedo] so yes [speaker_1] right".
// "speaker_0" is the user, an empty id is "?".
std::string speakerText(const std::vector<Word>& words, const std::string& user);

// True when the text is made only of parenthesised groups: "(music)".
bool isParentheticalOnly(const std::string& text);
// Turkish, English or an empty code: "tr", "tur", "en", "eng", "en-US", ...
bool isSupportedLang(const std::string& code);
// The spoken screenshot command: "screenshot" or "screen shot" as whole words.
bool saysScreenshot(const std::string& text);

// The English translation of `text` by the hub, or empty text.
std::string translateToEN(const std::string& text, const std::string& sourceLang);

// Takes the screenshot that belongs to a chunk through the hook that the
// program's start-up wires to screen capture; without one it says so on the
// console. Runs on the screenshot queue.
void autoScreenshot(core::Tool& tool, const std::string& sessionID, int64_t chunk);

}  // namespace recording
