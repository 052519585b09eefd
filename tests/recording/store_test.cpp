/*
 * Checks how the store folds incoming transcripts into a running session, through the live list,
 * the events sent to subscribed clients and an appended log file. Before each test the fixture
 * starts a session and registers one event queue, so addTranscript has a recording to attach to
 * and a client to notify, and nextEvent reads those messages in order. Other tests cover the
 * overlap trim, the case-insensitive comparison, the built-in dictionary text, and how
 * loadDictionary seeds, keeps or sets aside the dictionary file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "recording/store.h"
#include "tests/support/temp_dir.h"
#include "platform/system.h"

using namespace recording;
using testsupport::TempDir;

namespace {

// A tool record with its store in a temporary folder and one event client.
struct StoreFixture : ::testing::Test {
  TempDir dir;
  core::Tool tool;
  // The tool's client list holds this same queue, so events pushed by the store arrive here.
  std::shared_ptr<core::EventQueue> events = std::make_shared<core::EventQueue>();

  StoreFixture() {
    tool.store = dir.path;
    tool.machine = "pc7";
    tool.user = "dedo";
    tool.sseClients.push_back(events);
    // begin has to run before any addTranscript, because transcripts attach to the running
    // session.
    tool.recording.begin("s-2025-03-14-0930-meeting", "meeting", core::Clock::now(), std::chrono::steady_clock::now(),
                         std::make_shared<core::CancelToken>());
  }
  // Returns by value, so each call shows the list as it stands at that moment.
  std::vector<core::Transcript> live() { return tool.recording.liveTranscripts(); }

  std::string nextEvent() {
    std::string msg;
    return events->waitPop(msg, std::chrono::seconds(1)) ? msg : std::string("<none>");
  }

  // A final transcript carries its text in Final, and any other state carries it in Draft.
  core::Transcript make(const std::string& engine, int64_t chunk, const std::string& state, const std::string& text) {
    core::Transcript t;
    t.ID = t.ChunkID = chunk;
    t.Engine = engine;
    t.State = state;
    (state == "final" ? t.Final : t.Draft) = text;
    t.Timestamp = 1741944605.123;
    t.Machine = "pc7";
    t.Category = "meeting";
    t.SessionID = "s-2025-03-14-0930-meeting";
    return t;
  }

  // Splits the log on newlines; any text after the last newline is ignored, so only complete lines
  // count.
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    std::string text = testsupport::readFile(dir / "transcripts.log");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    return out;
  }
};

}  // namespace

// With the same chunk and engine, the final replaces the earlier draft in its position and clears
// Draft, while a different engine on the same chunk stays a separate entry.
TEST_F(StoreFixture, DraftThenFinalReplacesInPlace) {
  addTranscript(tool, make("web-speech", 4, "interim", "hello wor"));
  addTranscript(tool, make("elevenlabs", 4, "final", "other engine"));
  addTranscript(tool, make("web-speech", 4, "final", "hello world\nagain"));

  ASSERT_EQ(live().size(), 2u);
  EXPECT_EQ(live()[0].Engine, "web-speech");
  EXPECT_EQ(live()[0].Final, "hello world\nagain");
  EXPECT_EQ(live()[0].Draft, "");
  EXPECT_EQ(live()[1].Engine, "elevenlabs");

  // The draft event lists fields in declared order; the other engine's final and the replacement
  // both arrive afterwards as refined events.
  EXPECT_EQ(nextEvent(),
            "event: draft\ndata: "
            R"({"id":4,"engine":"web-speech","draft":"hello wor","timestamp":1741944605.123,"machine":"pc7",)"
            R"("category":"meeting","session_id":"s-2025-03-14-0930-meeting","chunk_id":4,"state":"interim"})"
            "\n\n");
  EXPECT_EQ(nextEvent().substr(0, 22), "event: refined\ndata: {");
  EXPECT_NE(nextEvent().find(R"("final":"hello world\nagain")"), std::string::npos);

  // Every add appends a line, drafts included; a line replaces newlines with spaces and ends with
  // tab-separated session, category, chunk, state and text.
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string tail = "\ts-2025-03-14-0930-meeting\tmeeting\tchunk=4\tfinal\thello world again";
  ASSERT_GE(lines[2].size(), tail.size());
  EXPECT_EQ(lines[2].substr(lines[2].size() - tail.size()), tail);
  EXPECT_NE(lines[0].find("\tchunk=4\tinterim\thello wor"), std::string::npos);
  // Outside Windows the log file is created with mode 0644.
  if (platform::osName() != "windows") {
    EXPECT_EQ(std::filesystem::status(dir / "transcripts.log").permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
  }
}

// The second final repeats the end of the first: the live entry keeps the full text, but the event
// and the log line carry only the new part.
TEST_F(StoreFixture, AppleSpeechOverlapIsTrimmedOnlyInTheAnnouncement) {
  addTranscript(tool, make("apple-speech", 1, "final", "we meet again, see you next week"));
  // Drains the first event so that the next read returns the second transcript's event.
  nextEvent();
  addTranscript(tool, make("apple-speech", 2, "final", "See you next week then"));

  ASSERT_EQ(live().size(), 2u);
  EXPECT_EQ(live()[1].Final, "See you next week then");
  EXPECT_NE(nextEvent().find(R"("final":"then")"), std::string::npos);
  EXPECT_EQ(logLines().back().substr(logLines().back().rfind('\t') + 1), "then");
}

// An overlap is a run of two or more words that ends the earlier text and starts the new one,
// compared without regard to case; a single repeated word is kept, and a full repeat leaves
// nothing.
TEST(OverlapTrim, TwoOrMoreWordsLetterCaseAside) {
  struct Case {
    const char* earlier;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"we will see you next week", "See you next week then", "then"},
      {"that is okay", "Okay let us go", "Okay let us go"},  // one word repeats: kept
      {"so yes right", "so yes right", ""},                   // all repeated
      {"ÇÖĞÜŞ GÜZEL", "çöğüş güzel oldu", "oldu"},        // Latin letters beyond ASCII
      {"hello world", "hello world", ""},
      {"a b", "c d", "c d"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimOverlap(c.earlier, c.text), c.want) << c.text;
}

// Folding maps one character to one character: ß matches only itself, the Kelvin sign matches K,
// and Greek capitals match their small forms.
TEST(EqualFold, SimpleFolding) {
  EXPECT_TRUE(equalFold("Straße", "STRAßE"));
  EXPECT_TRUE(equalFold("ĞÜŞÖÇ", "ğüşöç"));
  EXPECT_TRUE(equalFold("ΣΟΦΙΑ", "σοφια"));
  EXPECT_TRUE(equalFold("Kelvin", "\u212Aelvin"));
  // The Turkish dotted capital and dotless small i have no simple folding.
  EXPECT_FALSE(equalFold("İ", "i"));
  EXPECT_FALSE(equalFold("ı", "I"));
  // Strings of different length never match.
  EXPECT_FALSE(equalFold("ab", "abc"));
}

// The seed text is fixed exactly: no trailing newline, "from" before "to" in every rule, and
// counts gives the number of source spellings in each rule.
TEST(Dictionary, SeedHasSixteenRulesOfTheGivenShape) {
  std::string text = seedDictionaryText();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  auto parsed = core::parseJSON(text);
  ASSERT_TRUE(parsed && parsed->is_array());
  const std::vector<size_t> counts = {5, 6, 4, 4, 2, 1, 1, 1, 1, 5, 2, 1, 1, 2, 1, 1};
  ASSERT_EQ(parsed->size(), counts.size());
  // Field order as written: "from" before "to" in every rule.
  EXPECT_EQ(text.rfind(R"([{"from":[)", 0), 0u);
  size_t pos = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    pos = text.find(R"({"from":[)", pos);
    ASSERT_NE(pos, std::string::npos);
    size_t to = text.find(R"(],"to":")", pos);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ((*parsed)[i]["from"].size(), counts[i]) << i;
    EXPECT_TRUE((*parsed)[i]["to"].is_string());
    // Moving pos up to this rule's "to" makes the next search find the following rule, so the
    // counts are checked in order.
    pos = to;
  }
}

namespace {

// Each load points the tool at the temporary folder and captures what loadDictionary prints:
// stdout is returned and stderr is kept in err.
struct DictFixture : ::testing::Test {
  TempDir dir;
  core::Tool tool;
  std::string path() const { return testsupport::native(dir / "dictionary.json"); }
  std::string load() {
    tool.store = dir.path;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    loadDictionary(tool);
    err = ::testing::internal::GetCapturedStderr();
    return ::testing::internal::GetCapturedStdout();
  }
  std::string err;
};

}  // namespace

// A missing file, an empty array and an empty file are all replaced by the seed; the file is
// removed between rounds so that each round starts fresh.
TEST_F(DictFixture, MissingOrEmptyFileIsSeeded) {
  for (const char* before : {"<missing>", "[]", ""}) {
    if (std::string(before) != "<missing>") testsupport::writeFile(path(), before);
    EXPECT_EQ(load(), "Dictionary: seeded " + path() + " (16 entries)\n") << before;
    EXPECT_EQ(tool.customSpelling, seedDictionaryText());
    EXPECT_EQ(testsupport::readFile(path()), seedDictionaryText());
    std::filesystem::remove(path());
  }
}

// Any JSON array is accepted as it is, even one holding an element that is not a rule, and the
// count is its number of elements; the file and customSpelling keep the exact bytes, including
// spacing and the newline.
TEST_F(DictFixture, ArrayFileIsKeptExactly) {
  const std::string mine = "[ {\"from\":[\"a\"],\"to\":\"A\"}, {\"from\":[\"b\"],\"to\":\"B\"}, 3 ]\n";
  testsupport::writeFile(path(), mine);
  EXPECT_EQ(load(), "Dictionary: " + path() + " (3 entries)\n");
  EXPECT_EQ(tool.customSpelling, mine);
  EXPECT_EQ(testsupport::readFile(path()), mine);
}

// A file that parses but is not an array is renamed with a .bad- suffix, a warning names the new
// path, and the seed takes its place.
TEST_F(DictFixture, FileThatIsNotAnArrayIsSetAsideThenSeeded) {
  for (const std::string mine : {R"({"from":["x"],"to":"X"})", "{}"}) {
    testsupport::writeFile(path(), mine);
    EXPECT_EQ(load(), "Dictionary: seeded " + path() + " (16 entries)\n");
    EXPECT_EQ(tool.customSpelling, seedDictionaryText());
    EXPECT_EQ(testsupport::readFile(path()), seedDictionaryText());
    std::string kept;
    // The part after "bad-" is not fixed, so the set-aside file is found by its prefix.
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
      if (e.path().filename().string().rfind("dictionary.json.bad-", 0) == 0) kept = e.path().string();
    ASSERT_FALSE(kept.empty()) << mine;
    EXPECT_EQ(testsupport::readFile(kept), mine);
    EXPECT_NE(err.find("is not a JSON array; kept as " + kept), std::string::npos) << err;
    std::filesystem::remove(kept);
  }
}
