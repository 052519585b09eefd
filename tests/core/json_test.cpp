/*
 * Checks the JSON layer through its public calls: the exact text toJSON writes, sorted keys for
 * maps against field order for records, the two-space layout of toJSONIndent, a Transcript round
 * trip, and the field readers that report a typed error. Each table case pairs a value with the
 * exact output or error expected, so a change in any output rule shows up as a string mismatch.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/json_fields.h"
#include "core/transcript.h"

using core::Json;

TEST(JsonWriter, FollowsTheOutputRules) {
  struct Case {
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {Json("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {Json("line\nfeed\t\"q\"\\"), R"("line\nfeed\t\"q\"\\")"},
      {Json(std::string("\x01")), R"("\u0001")"},
      {Json(std::string("bad\xff")), R"("bad\ufffd")"},
      {Json("ü→"), "\"ü→\""},
      {Json(0.0), "0"},
      {Json(0.000555), "0.000555"},
      {Json(0.00555), "0.00555"},
      {Json(1741944605.123), "1741944605.123"},
      {Json(100000.0), "100000"},
      {Json(1e21), "1e+21"},
      {Json(1e-7), "1e-7"},
      {Json(-2.5), "-2.5"},
      {Json(37), "37"},
      {Json(nullptr), "null"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::toJSON(c.value), c.want) << c.want;
}

TEST(JsonWriter, MapsSortKeysRecordsKeepFieldOrder) {
  // jsonMap output is sorted by byte order, so uppercase "Beta" comes before "alpha". Parsed
  // objects are re-sorted at every depth, including objects inside arrays.
  Json m = core::jsonMap({{"zeta", 1}, {"alpha", 2}, {"Beta", 3}});
  EXPECT_EQ(core::toJSON(m), R"({"Beta":3,"alpha":2,"zeta":1})");
  auto parsed = core::parseJSON(R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(core::toJSON(*parsed), R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})");
}

TEST(JsonWriter, IndentsConfigurationFilesByTwoSpaces) {
  Json m = core::jsonMap({{"pmRepoPath", "/x"}, {"screenshotPath", "/y"}});
  // Each member sits on its own line, uses ": " as the separator, and no newline follows the
  // closing brace.
  EXPECT_EQ(core::toJSONIndent(m), "{\n  \"pmRepoPath\": \"/x\",\n  \"screenshotPath\": \"/y\"\n}");
}

TEST(TranscriptJson, LeavesOutEmptyOptionalTextsOnly) {
  core::Transcript t;
  t.ID = 3;
  t.Engine = "elevenlabs";
  t.Final = "hello <world>";
  t.Timestamp = 1741944605.123;
  t.ChunkID = 3;
  t.State = "final";
  // Record fields keep their declared order rather than sorted order. The empty Draft,
  // Translation, Lang and Speakers texts are dropped, while machine, category and session_id stay
  // as empty strings.
  EXPECT_EQ(core::toJSON(core::toJson(t)),
            R"({"id":3,"engine":"elevenlabs","final":"hello \u003cworld\u003e","timestamp":1741944605.123,)"
            R"("machine":"","category":"","session_id":"","chunk_id":3,"state":"final"})");
  // A default Transcript also drops final but keeps every zero number, so only some optional texts
  // are left out.
  core::Transcript empty;
  EXPECT_EQ(core::toJSON(core::toJson(empty)),
            R"({"id":0,"engine":"","timestamp":0,"machine":"","category":"","session_id":"","chunk_id":0,"state":""})");
  t.Draft = "d";
  t.Translation = "tr";
  t.Lang = "tur";
  t.Speakers = "[a] b";
  // With every optional text set, reading the JSON back must give a Transcript equal to the one
  // written.
  EXPECT_EQ(core::transcriptFromJson(core::toJson(t)), t);
}

TEST(JsonFields, ReadTextAndIntegersOrNameWhatIsWrong) {
  struct Case {
    std::string body;
    std::string error;  // empty: read
    std::string text;
    int64_t number;
  };
  // Each case starts from text "kept" and number 5, and a field that is absent or wrong leaves
  // them unchanged. Null counts as absent. An error names the field, the JSON kind found and the
  // kind wanted. INT64_MAX is read, one more is refused as out of range, and 2.5 is refused rather
  // than truncated.
  const Case cases[] = {
      {R"({"s":"v","n":-7})", "", "v", -7},
      {R"({"s":null,"n":null})", "", "kept", 5},
      {R"({})", "", "kept", 5},
      {R"({"s":3})", "s is number, not a string", "kept", 5},
      {R"({"s":["v"]})", "s is array, not a string", "kept", 5},
      {R"({"n":"3"})", "n is string, not an integer", "kept", 5},
      {R"({"n":2.5})", "n is number, not an integer", "kept", 5},
      {R"({"n":9223372036854775807})", "", "kept", INT64_MAX},
      {R"({"n":9223372036854775808})", "n does not fit in a 64-bit integer", "kept", 5},
  };
  for (const Case& c : cases) {
    const Json v = *core::parseJSON(c.body);
    std::string text = "kept";
    int64_t number = 5;
    std::string error;
    // Both readers run on every body, and an n error would overwrite an s error, but no case makes
    // both fail.
    if (auto ok = core::readStringField(v, "s", text); !ok) error = ok.error();
    if (auto ok = core::readInt64Field(v, "n", number); !ok) error = ok.error();
    EXPECT_EQ(error, c.error) << c.body;
    EXPECT_EQ(text, c.text) << c.body;
    EXPECT_EQ(number, c.number) << c.body;
  }
  // Several fields: read in order up to the first that is wrong.
  std::string a, b, d;
  // Reading stops at b, so d keeps its empty value while a already holds "x".
  auto ok = core::readStringFields(*core::parseJSON(R"({"a":"x","b":false,"d":"y"})"), {{"a", &a}, {"b", &b}, {"d", &d}});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), "b is bool, not a string");
  EXPECT_EQ(a, "x");
  EXPECT_EQ(d, "");
}
