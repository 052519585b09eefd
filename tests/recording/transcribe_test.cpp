/*
 * Checks the transcription request and reply helpers: the multipart body sent with each audio
 * chunk and its boundary, joining words into runs labelled by speaker, the filters for
 * parenthetical-only text, language codes and the spoken screenshot command, and decoding the
 * service reply.
 */
#include <gtest/gtest.h>

#include "recording/transcribe.h"

using namespace recording;

// The body is compared byte for byte: each part line adds two dashes before the boundary, the
// closing line also adds two after it, and the file is named after the chunk number.
TEST(MultipartBody, ByteForByte) {
  const std::string b = "----morva1741944605123456789";
  // The sample holds a NUL byte and a CRLF, which shows that the audio bytes are copied raw and
  // not handled as text.
  const std::string wav = std::string("RIFF\0\x01\r\n", 8);
  const std::string filePart = "------morva1741944605123456789\r\n"
                               "Content-Disposition: form-data; name=\"file\"; filename=\"chunk12.wav\"\r\n"
                               "Content-Type: audio/wav\r\n\r\n" +
                               wav + "\r\n";
  const std::string closing = "------morva1741944605123456789--\r\n";
  const std::string dict = R"([{"from":["moorva"],"to":"Morva"}])";

  EXPECT_EQ(multipartBody(b, 12, wav, dict), filePart +
                                                  "------morva1741944605123456789\r\n"
                                                  "Content-Disposition: form-data; name=\"custom_spelling\"\r\n\r\n" +
                                                  dict + "\r\n" + closing);
  // Dictionary text that is empty or "[]" leaves out the custom_spelling part entirely.
  EXPECT_EQ(multipartBody(b, 12, wav, "[]"), filePart + closing);
  EXPECT_EQ(multipartBody(b, 12, wav, ""), filePart + closing);
}

// Only digits follow the prefix, at least 19 of them, which is the length of a current Unix time
// in nanoseconds.
TEST(MultipartBody, BoundaryCarriesUnixNanoseconds) {
  std::string b = makeBoundary();
  ASSERT_EQ(b.rfind("----morva", 0), 0u);
  std::string digits = b.substr(9);
  EXPECT_GE(digits.size(), 19u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

// A label is written only when the speaker changes: speaker_0 shows as the given user name, an
// empty ID shows as "?", and other IDs show as they are.
TEST(SpeakerText, RunsOfOneSpeaker) {
  struct Case {
    std::vector<Word> words;
    std::string want;
  };
  const Case cases[] = {
      {{{"so", "speaker_0"}, {"yes", "speaker_0"}, {"right", "speaker_1"}}, "[dedo] so yes [speaker_1] right"},
      {{{"hello", ""}, {"there", ""}}, "[?] hello there"},
      {{{"a", "speaker_1"}, {"b", "speaker_0"}, {"c", "speaker_1"}}, "[speaker_1] a [dedo] b [speaker_1] c"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(speakerText(c.words, "dedo"), c.want);
}

// True only when the text, with spaces aside, consists of balanced parenthesised groups; nesting
// is allowed, while any word outside a group or unbalanced parentheses give false, and empty text
// gives false although "()" gives true.
TEST(Filters, ParentheticalOnly) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"(music)", true},          {"  (music)  ", true},   {"(laughs) (applause)", true},
      {"((background noise))", true}, {"(laughs)\t\n(x)", true},
      {"(laughs) okay", false},   {"okay (laughs)", false}, {"((noise)", false},
      {"(a))(", false},           {"()", true},             {"", false},
      {"(a) b (c)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isParentheticalOnly(c.text), c.want) << c.text;
}

// Codes are trimmed and compared without regard to case; an empty code passes, a region after a
// dash passes, and only English and Turkish in their two- or three-letter forms are accepted.
TEST(Filters, SupportedLanguages) {
  struct Case {
    const char* code;
    bool want;
  };
  const Case cases[] = {
      {"", true},     {"en", true},  {"EN", true},   {"en-GB", true},  {"Tur", true},   {"tr", true},
      {"eng", true},  {" tur ", true}, {"-en", false}, {"deu", false}, {"de", false}, {"english", false},
      {"e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSupportedLang(c.code), c.want) << c.code;
}

// Matches "screenshot" or "screen shot" as whole words in any case, but not inside longer words.
TEST(Filters, SpokenScreenshotCommand) {
  EXPECT_TRUE(saysScreenshot("Take a Screen Shot now"));
  EXPECT_TRUE(saysScreenshot("screenshot"));
  EXPECT_TRUE(saysScreenshot("SCREENSHOT please"));
  EXPECT_FALSE(saysScreenshot("screenshots"));
  EXPECT_FALSE(saysScreenshot("myscreenshot"));
}

// Text is kept untrimmed, and the language and per-word speaker fields are decoded.
TEST(TranscribeReply, DecodesOrSaysWhy) {
  auto ok = parseTranscribeReply(
      R"({"text":" merhaba ","language_code":"tur","language_probability":0.9,)"
      R"("words":[{"text":"merhaba","start":0.1,"end":0.5,"speaker_id":"speaker_0"}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, " merhaba ");
  EXPECT_EQ(ok->languageCode, "tur");
  ASSERT_EQ(ok->words.size(), 1u);
  EXPECT_EQ(ok->words[0].speakerID, "speaker_0");

  // Each of these fails: input that is not JSON, a field of the wrong type, or a top level that is
  // not an object.
  for (const char* bad : {"not json", R"({"text":5})", R"({"words":"x"})", "[1]"})
    EXPECT_FALSE(parseTranscribeReply(bad)) << bad;
}
