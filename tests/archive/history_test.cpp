// Black-box tests of the history routes of the built program: the light list,
// one session with its lines, word search, the export formats and the titles
// and notes kept beside the archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/json.h"
#include "core/text.h"
#include "core/transcript.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"
#include "tests/support/session_record.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testsupport::FakeHub;
using testsupport::Program;
using testsupport::ProgramOptions;
using testsupport::TempDir;

constexpr const char* kHubToken = "hubtoken-0123456789abcdef";
constexpr double kStart = 1741941000.0;  // 2025-03-14T09:30:00+01:00

// Builds one transcript as JSON. An empty final makes it a draft with placeholder draft text and
// state "draft", and the chunk number fills both ID and ChunkID. The time stamp defaults to the
// session start. In the expected output, elevenlabs lines sit at 0 s for chunk 1 and 10 s for
// chunk 3 whatever their stamp, while web-speech lines move with it.
Json said(const std::string& engine, long chunk, const std::string& final, const std::string& speakers = "",
          double at = kStart) {
  core::Transcript t;
  t.ID = chunk;
  t.Engine = engine;
  t.Final = final;
  t.Draft = final.empty() ? "half a sentence" : "";
  t.Speakers = speakers;
  t.Timestamp = at;
  t.ChunkID = chunk;
  t.State = final.empty() ? "draft" : "final";
  return core::toJson(t);
}

// One archive line for a session, ended with a newline so several records can be joined into a
// file.
std::string record(const std::string& id, const Json& transcripts, const Json& extra = Json::object()) {
  return testsupport::sessionRecordLine(id, transcripts, extra) + "\n";
}

// One session of every kind of line: several speakers, no speaker, another
// engine (its offset from the time stamp), a draft that is no line.
const std::string kPlanning = record(
    "s-2025-03-14-0930-meeting",
    Json::array({said("elevenlabs", 1, "We moved the north door to level two",
                      "[dedo] We moved the north door [speaker_1] to level two"),
                 said("elevenlabs", 3, "Soğuk oda İstanbul'da & <tamam>"),
                 said("elevenlabs", 4, ""),
                 said("web-speech", 7, "ışık kapısı", "", kStart + 42.7)}));

// Each test gets a fresh fake hub and a program started against it; the archive, the notes file
// and the config all live under the program's store directory.
struct History : ::testing::Test {
  FakeHub hub;
  std::unique_ptr<Program> prog;

  void SetUp() override {
    ProgramOptions opts;
    opts.env = {{"MORVA_TOKEN", kHubToken}};
    prog = std::make_unique<Program>(hub.url(), opts);
    // A missing token means the program did not come up as expected; its error output is printed
    // to help.
    ASSERT_FALSE(prog->token().empty()) << prog->err();
  }
  std::string sessionsFile() const { return prog->store() + "/sessions.jsonl"; }
  std::string notesFile() const { return prog->store() + "/session_notes.json"; }
  void writeSessions(const std::string& text) { testsupport::writeFile(sessionsFile(), text); }
  void appendSessions(const std::string& text) {
    // Appends to the same file without truncating it, in binary so the record bytes land as given.
    std::ofstream(sessionsFile(), std::ios::app | std::ios::binary) << text;
  }
  // Replaces the archive the way a rewrite does: a new file renamed over it.
  void replaceSessions(const std::string& text) {
    testsupport::writeFile(sessionsFile() + ".new", text);
    // The rename puts a different file at the same path in one step, unlike appendSessions, which
    // grows the file already there.
    fs::rename(sessionsFile() + ".new", sessionsFile());
  }
  Json getJSON(const std::string& path) {
    auto res = prog->get(path);
    // A failed request marks the test failed, and an empty Json is returned so the caller can go
    // on.
    EXPECT_TRUE(res);
    return res ? testsupport::json(res->body) : Json();
  }
  // "id:hits" of every result, best first.
  std::vector<std::string> found(const std::string& query, const std::string& more = "") {
    // The query goes through httplib's encoder so quotes, spaces and non-ASCII letters reach the
    // route intact; `more` is appended unencoded and must start with &.
    httplib::Params params{{"q", query}};
    std::vector<std::string> out;
    Json reply = getJSON("/sessions/search?" + httplib::detail::params_to_query_str(params) + more);
    for (const auto& r : reply["results"])
      out.push_back(core::jsonString(r, "session_id") + ":" + std::to_string(r["hits"].get<long long>()));
    return out;
  }
  // Gives "title|notes" for the session's kept entry, or "none" when the notes file does not parse
  // or has no entry for the id.
  std::string keptEntry(const std::string& id) {
    auto v = core::parseJSON(testsupport::readFile(notesFile()));
    if (!v || !v->contains(id)) return "none";
    Json e = (*v)[id];
    // Every kept entry must carry an updated_at time to the second, ending in Z or a numeric
    // offset.
    EXPECT_TRUE(std::regex_match(core::jsonString(e, "updated_at"), std::regex(R"(\d{4}-\d\d-\d\dT[0-9:]{8}(Z|[+-]\d\d:\d\d))")));
    return core::jsonString(e, "title") + "|" + core::jsonString(e, "notes");
  }
};

// ---- the list and one session ------------------------------------------------

TEST_F(History, ListIsLightNewestFirstWithMore) {
  // Three sessions around a line that is not JSON, which the list must skip. The two records shown
  // below have equal start and stop times, so their order does not come from started_at.
  writeSessions(record("s-2025-03-12-0900-meeting", nullptr) + "not json\n" + kPlanning +
                record("s-2025-03-15-0900-review", nullptr, {{"recovered", true}, {"category", "review"}}));
  // A kept title appears as the list's title field; sessions without one get an empty string.
  ASSERT_TRUE(prog->post("/sessions/notes", R"({"session_id":"s-2025-03-14-0930-meeting","title":"Door plan","notes":"n"})"));

  auto first = prog->get("/sessions/history?limit=2");
  // The light list carries counts, not transcripts. kPlanning has four transcripts but lines is 3
  // because its draft is not counted. 125 s matches the 2m5s between start and stop. more is true
  // because a third session follows the second.
  EXPECT_EQ(first->body,
            R"({"more":true,"sessions":[)"
            R"({"category":"review","duration_s":125,"lines":0,"recovered":true,"session_id":"s-2025-03-15-0900-review",)"
            R"("started_at":"2025-03-14T09:30:00+01:00","stopped_at":"2025-03-14T09:32:05+01:00","title":""},)"
            R"({"category":"meeting","duration_s":125,"lines":3,"recovered":false,"session_id":"s-2025-03-14-0930-meeting",)"
            R"("started_at":"2025-03-14T09:30:00+01:00","stopped_at":"2025-03-14T09:32:05+01:00","title":"Door plan"}]})"
            "\n");
  // Paging cases: before gives only the sessions that follow the named one in this order, a
  // non-numeric limit returns all three just as limit=3 does, and a before value that is not a
  // full session id returns nothing.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    bool more;
  } cases[] = {
      {"limit=2&before=s-2025-03-14-0930-meeting", {"s-2025-03-12-0900-meeting"}, false},
      {"limit=abc", {"s-2025-03-15-0900-review", "s-2025-03-14-0930-meeting", "s-2025-03-12-0900-meeting"}, false},
      {"limit=3", {"s-2025-03-15-0900-review", "s-2025-03-14-0930-meeting", "s-2025-03-12-0900-meeting"}, false},
      {"before=s-2025-03-12", {}, false},
  };
  for (const auto& c : cases) {
    Json reply = getJSON("/sessions/history?" + c.query);
    std::vector<std::string> ids;
    for (const auto& s : reply["sessions"]) ids.push_back(core::jsonString(s, "session_id"));
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(reply["more"], c.more) << c.query;
  }
  // With false as the second argument, the same route answers 401.
  EXPECT_EQ(prog->get("/sessions/history", false)->status, 401);
}

TEST_F(History, GetGivesTheRecordItsLinesAndKeptNotes) {
  writeSessions(kPlanning);
  // An empty title with notes that open with a heading gives a title taken from that heading, as
  // the next lines check.
  ASSERT_TRUE(prog->post("/sessions/notes", R"({"session_id":"s-2025-03-14-0930-meeting","title":"","notes":"## Door plan\nok"})"));
  Json reply = getJSON("/sessions/get?id=s-2025-03-14-0930-meeting");
  // The record comes back whole, draft included; only the lines array drops drafts.
  EXPECT_EQ(reply["session"], *core::parseJSON(kPlanning));
  EXPECT_EQ(reply["title"], "Door plan");
  EXPECT_EQ(reply["notes"], "## Door plan\nok");
  EXPECT_EQ(core::toJSON(reply["lines"]),
            R"([{"chunk_id":1,"engine":"elevenlabs","offset":"[0:00]","offset_s":0,)"
            R"("runs":[{"speaker":"dedo","text":"We moved the north door"},{"speaker":"speaker_1","text":"to level two"}],)"
            R"("speaker":"dedo","text":"We moved the north door to level two"},)"
            R"({"chunk_id":3,"engine":"elevenlabs","offset":"[0:10]","offset_s":10,)"
            R"("runs":[{"speaker":"","text":"Soğuk oda İstanbul'da \u0026 \u003ctamam\u003e"}],)"
            R"("speaker":"","text":"Soğuk oda İstanbul'da \u0026 \u003ctamam\u003e"},)"
            R"({"chunk_id":7,"engine":"web-speech","offset":"[0:42]","offset_s":42,)"
            R"("runs":[{"speaker":"","text":"ışık kapısı"}],"speaker":"","text":"ışık kapısı"}])");

  // Both routes share their error texts: 400 for an empty id, 404 naming an unknown id. A valid
  // format does not change that.
  for (const char* route : {"/sessions/get", "/sessions/export"}) {
    auto missing = prog->get(std::string(route) + "?id=");
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(missing->body, "id query parameter required\n");
    auto unknown = prog->get(std::string(route) + "?id=s-none&format=json");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, "session not found: s-none\n");
  }
}

// ---- exports ------------------------------------------------------------------

struct Cue {
  // Start and end keep the exact timing text, separator included, so SRT and VTT cues compare as
  // strings.
  std::string start, end;
  std::vector<std::string> lines;
  bool operator==(const Cue&) const = default;
};

// Reads SRT (numbered cues, "," before milliseconds) or VTT ("WEBVTT" header,
// "." before milliseconds) back into cues; a malformed block gives a cue with
// the block as its only line, so it shows in the comparison.
std::vector<Cue> parseCues(const std::string& text, bool vtt) {
  std::vector<std::string> lines;
  // Splits on newlines. A trailing newline adds no empty last line, and text without one still
  // yields its last line.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  size_t i = 0;
  if (vtt) {
    if (lines.empty() || lines[0] != "WEBVTT") return {{"", "", {"no WEBVTT header"}}};
    i = 1;
  }
  const std::regex timing(vtt ? R"((\d\d:\d\d:\d\d\.\d{3}) --> (\d\d:\d\d:\d\d\.\d{3}))"
                              : R"((\d\d:\d\d:\d\d,\d{3}) --> (\d\d:\d\d:\d\d,\d{3}))");
  std::vector<Cue> cues;
  // SRT cues must be numbered 1, 2, 3 in order; number counts them.
  int number = 0;
  while (i < lines.size()) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    // ++number sits after !vtt, so VTT cues never touch the counter. The comma expression records
    // the error cue and returns every cue read so far.
    if (!vtt && lines[i] != std::to_string(++number)) return cues.push_back({"", "", {"bad number " + lines[i]}}), cues;
    if (!vtt) ++i;
    std::smatch m;
    // Parsing stops here when a number is the last line or a timing line does not match.
    if (i >= lines.size() || !std::regex_match(lines[i], m, timing)) return cues.push_back({"", "", {"bad timing"}}), cues;
    Cue cue{m[1], m[2], {}};
    // A cue's text lines run to the next blank line or to the end.
    for (++i; i < lines.size() && !lines[i].empty(); ++i) cue.lines.push_back(lines[i]);
    cues.push_back(cue);
  }
  return cues;
}

TEST_F(History, ExportFormats) {
  // A second line at 0:02 cuts the first cue short.
  writeSessions(record("s-2025-03-14-0930-meeting",
                       Json::array({said("elevenlabs", 1, "We moved the north door to level two",
                                         "[dedo] We moved the north door [speaker_1] to level two"),
                                    said("web-speech", 9, "tamam", "[dedo] tamam", kStart + 2),
                                    said("elevenlabs", 3, "Soğuk oda İstanbul'da & <tamam>"),
                                    said("elevenlabs", 4, ""),
                                    said("web-speech", 7, "ışık kapısı", "", kStart + 42.7)})));
  // Each export below appends a format name to this URL.
  const std::string url = "/sessions/export?id=s-2025-03-14-0930-meeting&format=";

  auto txt = prog->get(url + "txt");
  EXPECT_EQ(txt->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // With no kept title, the file name is built from the start date and the category.
  EXPECT_EQ(txt->get_header_value("Content-Disposition"), "attachment; filename=\"Session_2025-03-14_meeting.txt\"");
  // Lines are sorted by offset, so web-speech chunk 9 at 2 s comes before chunk 3 at 10 s. Each
  // speaker run gets its own line under the shared offset. The header gives category, local start
  // and 125 s written as 2m5s.
  EXPECT_EQ(txt->body,
            "meeting | 2025-03-14 09:30 | 2m5s\n\n"
            "[0:00] dedo: We moved the north door\n"
            "[0:00] speaker_1: to level two\n"
            "[0:02] dedo: tamam\n"
            "[0:10] Soğuk oda İstanbul'da & <tamam>\n"
            "[0:42] ışık kapısı\n");

  auto srt = prog->get(url + "srt");
  EXPECT_EQ(srt->get_header_value("Content-Type"), "application/x-subrip; charset=utf-8");
  // A cue ends at the next cue's start or 5 s after its own start. Here that gives 0 to 2, because
  // the next cue starts at 2, then 2 to 7, 10 to 15 and 42 to 47. The runs of one line share a
  // cue, one text line per run with its speaker.
  EXPECT_EQ(parseCues(srt->body, false),
            (std::vector<Cue>{{"00:00:00,000", "00:00:02,000", {"dedo: We moved the north door", "speaker_1: to level two"}},
                              {"00:00:02,000", "00:00:07,000", {"dedo: tamam"}},
                              {"00:00:10,000", "00:00:15,000", {"Soğuk oda İstanbul'da & <tamam>"}},
                              {"00:00:42,000", "00:00:47,000", {"ışık kapısı"}}}));

  auto vtt = prog->get(url + "vtt");
  EXPECT_EQ(vtt->get_header_value("Content-Type"), "text/vtt; charset=utf-8");
  // VTT marks speakers with voice tags and writes &, < and > as HTML entities, whereas SRT keeps
  // them raw.
  EXPECT_EQ(parseCues(vtt->body, true),
            (std::vector<Cue>{{"00:00:00.000", "00:00:02.000", {"<v dedo>We moved the north door", "<v speaker_1>to level two"}},
                              {"00:00:02.000", "00:00:07.000", {"<v dedo>tamam"}},
                              {"00:00:10.000", "00:00:15.000", {"Soğuk oda İstanbul'da &amp; &lt;tamam&gt;"}},
                              {"00:00:42.000", "00:00:47.000", {"ışık kapısı"}}}));

  // A kept title names the files; the JSON export carries it with the lines.
  ASSERT_TRUE(prog->post("/sessions/notes", R"({"session_id":"s-2025-03-14-0930-meeting","title":"Kapı / plan","notes":"n"})"));
  auto json = prog->get(url + "json");
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
  // "Kapı / plan" becomes Kap_-_-plan: ı is not kept and gives one _, each space gives -, and the
  // slash gives _.
  EXPECT_EQ(json->get_header_value("Content-Disposition"), "attachment; filename=\"Session_2025-03-14_Kap_-_-plan.json\"");
  Json got = testsupport::json(json->body);
  Json view = getJSON("/sessions/get?id=s-2025-03-14-0930-meeting");
  // The export is checked against a fresh /sessions/get, so a field added to one reply must appear
  // in the other.
  EXPECT_EQ(json->body, core::toJSON(view) + "\n") << "the session view's reply as a file";
  EXPECT_EQ(got["title"], "Kapı / plan");
  // Five transcripts minus the draft leave four lines.
  EXPECT_EQ(got["lines"].size(), 4u);
  EXPECT_EQ(prog->get(url + "vtt")->get_header_value("Content-Disposition"),
            "attachment; filename=\"Session_2025-03-14_Kap_-_-plan.vtt\"");

  // Markdown stays the default, by any of its names.
  const std::string md = prog->get("/sessions/export?id=s-2025-03-14-0930-meeting")->body;
  // Markdown opens with front matter whose date is the session's local start date.
  EXPECT_TRUE(md.starts_with("---\ndate: 2025-03-14\n")) << md;
  for (const char* f : {"md", "markdown"}) EXPECT_EQ(prog->get(url + f)->body, md) << f;
  auto bad = prog->get(url + "docx");
  EXPECT_EQ(bad->status, 400);
  // An unknown format is refused with 400 in plain text, listing the accepted names.
  EXPECT_EQ(bad->body, "unknown format: docx (md, txt, srt, vtt or json)\n");
}

// ---- search -------------------------------------------------------------------

struct Search : History {
  // Four sessions whose ids carry 10, 12, 13 and 14 March; kPlanning is the newest, which decides
  // ties below.
  void SetUp() override {
    History::SetUp();
    writeSessions(kPlanning +
                  record("s-2025-03-10-0900-meeting", Json::array({said("elevenlabs", 1, "IŞIK kapısı açık")})) +
                  record("s-2025-03-12-0900-review",
                         Json::array({said("elevenlabs", 2, "Café résumé naïve"), said("elevenlabs", 5, "north, north; north!")})) +
                  record("s-2025-03-13-0900-standup", Json::array({said("elevenlabs", 1, "ISTANBUL trip")})));
    // A Meeting Minutes heading gives the standup the kept title Sprint review, so sprint hits it
    // twice: once in the title and once in the notes.
    ASSERT_TRUE(prog->post("/sessions/notes",
                           R"({"session_id":"s-2025-03-13-0900-standup","title":"","notes":"# Meeting Minutes: Sprint review\nkilit"})"));
  }
};

TEST_F(Search, MatchingRanksAndLimits) {
  const std::string plan = "s-2025-03-14-0930-meeting", light = "s-2025-03-10-0900-meeting",
                    review = "s-2025-03-12-0900-review", standup = "s-2025-03-13-0900-standup";
  struct Case {
    std::string query;
    std::vector<std::string> want;  // "id:hits", best first
  } cases[] = {
      // Case and the Turkish i-forms: any of İ i I ı finds any.
      {"istanbul", {plan + ":1", standup + ":1"}},
      {"İSTANBUL", {plan + ":1", standup + ":1"}},
      {"ıstanbul", {plan + ":1", standup + ":1"}},
      {"IŞIK", {plan + ":1", light + ":1"}},
      // Plain letters find marked ones; marked letters only themselves.
      {"isik kapisi", {plan + ":2", light + ":2"}},
      {"sogu", {plan + ":1"}},
      {"soğ", {plan + ":1"}},
      {"sög", {}},
      {"cafe resume", {review + ":2"}},
      {"café", {review + ":1"}},
      {"cafè", {}},
      {"acik", {light + ":1"}},
      // Several words anywhere; a quoted phrase as consecutive words.
      {"north door", {plan + ":2"}},
      {"\"north door\"", {plan + ":1"}},
      {"\"door north\"", {}},
      {"\"moved the north\" level", {plan + ":2"}},
      // More hits first, then newer.
      {"north", {review + ":3", plan + ":1"}},
      // Speaker names, kept titles and notes count.
      {"speaker_1 level", {plan + ":2"}},
      {"sprint", {standup + ":2"}},
      {"kilit trip", {standup + ":2"}},
      {"kap", {plan + ":1", light + ":1"}},
      {"zzz", {}},
      {"!?", {}},
  };
  // Hits count occurrences. The review's one line holding north three times gives 3, while the
  // plan's north, present in both its final and its speaker text, counts once. Terms match word
  // starts, so kap finds kapısı and sogu finds Soğuk. Ties go to the newer session, as with
  // istanbul.
  for (const auto& c : cases) EXPECT_EQ(found(c.query), c.want) << c.query;
  // limit keeps only the best results, while limit=0 returns both matches rather than none.
  EXPECT_EQ(found("north", "&limit=1"), std::vector<std::string>{review + ":3"});
  EXPECT_EQ(found("north", "&limit=0").size(), 2u);
}

TEST_F(Search, SnippetsMarkTheHitsAtTheirOffsets) {
  // The phrase, the word and the prefix term each hit once, for 3. Snippets split a line into
  // parts with each matched word marked, and the prefix tama marks all of tamam. The reply echoes
  // the decoded query.
  auto res = prog->get("/sessions/search?q=%22north%20door%22%20level%20tama");
  EXPECT_EQ(res->body,
            R"({"query":"\"north door\" level tama","results":[{"category":"meeting","duration_s":125,"hits":3,)"
            R"("session_id":"s-2025-03-14-0930-meeting","snippets":[)"
            R"({"offset":"[0:00]","offset_s":0,"parts":[{"text":"We moved the "},{"hit":true,"text":"north"},{"text":" "},)"
            R"({"hit":true,"text":"door"},{"text":" to "},{"hit":true,"text":"level"},{"text":" two"}],"speaker":"dedo"},)"
            R"({"offset":"[0:10]","offset_s":10,"parts":[{"text":"Soğuk oda İstanbul'da \u0026 \u003c"},)"
            R"({"hit":true,"text":"tamam"},{"text":"\u003e"}],"speaker":""}],)"
            R"("started_at":"2025-03-14T09:30:00+01:00","title":""}]})"
            "\n");
  // Hits only in the kept title and notes give snippets from them.
  Json standup = getJSON("/sessions/search?q=sprint")["results"][0];
  // Title and notes snippets carry an empty offset and offset_s 0, with the title first.
  EXPECT_EQ(core::toJSON(standup["snippets"]),
            R"([{"offset":"","offset_s":0,"parts":[{"hit":true,"text":"Sprint"},{"text":" review"}],"speaker":""},)"
            R"({"offset":"","offset_s":0,"parts":[{"text":"# Meeting Minutes: "},{"hit":true,"text":"Sprint"},)"
            R"({"text":" review\nkilit"}],"speaker":""}])");
  // The kept title is the notes' heading without its Meeting Minutes prefix.
  EXPECT_EQ(standup["title"], "Sprint review");
}

TEST_F(Search, BadQueriesAreJsonErrors) {
  // Covers empty, whitespace-only and over-512-byte queries, and broken UTF-8 that is either cut
  // mid-character or made of bytes no UTF-8 text has.
  struct Case {
    std::string query;
    const char* error;
  } cases[] = {
      {"", "query required"},
      {"q=", "query required"},
      {"q=%20%09%20", "query required"},
      {"q=" + std::string(513, 'a'), "query too long (at most 512 bytes)"},
      {"q=caf%C3", "query is not valid UTF-8"},
      {"q=%FF%FE", "query is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto res = prog->get("/sessions/search?" + c.query);
    EXPECT_EQ(res->status, 400) << c.query;
    // Unlike the plain-text errors of get and export, search errors are JSON objects with a single
    // error field.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.query;
    EXPECT_EQ(res->body, core::toJSON(core::jsonMap({{"error", c.error}})) + "\n") << c.query;
  }
  // Exactly 512 bytes is still accepted and simply finds nothing.
  EXPECT_EQ(found(std::string(512, 'a')), std::vector<std::string>{});
  EXPECT_EQ(prog->get("/sessions/search?q=north", false)->status, 401);
}

// The index follows the file: a session appended, one deleted, the file
// replaced under it, a title kept.
TEST_F(Search, FollowsTheArchive) {
  const std::string plan = "s-2025-03-14-0930-meeting";
  EXPECT_EQ(found("kalem"), std::vector<std::string>{});
  // Appending grows the same file, and the next search must see the new session.
  appendSessions(record("s-2025-03-16-0900-meeting", Json::array({said("elevenlabs", 1, "kırmızı kalem")})));
  EXPECT_EQ(found("kalem"), std::vector<std::string>{"s-2025-03-16-0900-meeting:1"});
  // Deleting through the route drops the session from search results as well.
  ASSERT_TRUE(prog->post("/sessions/delete", R"({"session_id":"s-2025-03-16-0900-meeting"})"));
  EXPECT_EQ(found("kalem"), std::vector<std::string>{});
  EXPECT_EQ(found("north"), (std::vector<std::string>{"s-2025-03-12-0900-review:3", plan + ":1"}));

  // A late transcript rewrites a record in place; the file grows.
  std::string text = testsupport::readFile(sessionsFile());
  std::string late = text;
  // Edits the first occurrence of from in the copied archive text.
  auto swap = [&late](const std::string& from, const std::string& to) { late.replace(late.find(from), from.size(), to); };
  // The longer text lands in kPlanning's chunk 3, which becomes the one kalem hit.
  swap("Soğuk oda", "Mavi kalem ve soğuk oda");
  replaceSessions(late);
  EXPECT_EQ(found("kalem"), std::vector<std::string>{plan + ":1"});
  // Replaced by a file of the same size.
  swap("Mavi kalem", "Mavi kitap");
  replaceSessions(late);
  EXPECT_EQ(found("kalem"), std::vector<std::string>{});
  EXPECT_EQ(found("kitap"), std::vector<std::string>{plan + ":1"});
  // Shrunk to nothing, then grown again.
  replaceSessions("");
  EXPECT_EQ(found("north"), std::vector<std::string>{});
  appendSessions(kPlanning);
  EXPECT_EQ(found("north"), std::vector<std::string>{plan + ":1"});

  // A title set through the notes route is searchable at once, and its ı and ç are found by plain
  // i and c.
  ASSERT_TRUE(prog->post("/sessions/notes", R"({"session_id":")" + plan + R"(","title":"Kırmızı çizgi","notes":""})"));
  // Each of the two words matches the title once, so hits is 2.
  EXPECT_EQ(found("kirmizi cizgi"), std::vector<std::string>{plan + ":2"});
  // Only kPlanning is left in the archive, so the first listed session carries the new title.
  EXPECT_EQ(getJSON("/sessions/history")["sessions"][0]["title"], "Kırmızı çizgi");
}

// ---- kept titles and notes ------------------------------------------------------

TEST_F(History, NotesKeptByGenerateSaveAndTheNotesRouteUntilDelete) {
  // a has transcripts; b is a session with none.
  const std::string a = "s-2025-03-14-0930-meeting", b = "s-2025-03-15-0930-meeting";
  writeSessions(kPlanning + record(b, nullptr));
  TempDir pm;
  // The config names a temporary directory as pmRepoPath for the generate and save calls below.
  testsupport::writeFile(prog->store() + "/config.json", core::toJSONIndent(core::jsonMap({{"pmRepoPath", pm.path}})));

  // The hub's notes pass through to the caller unchanged. The kept title comes from the Meeting
  // Minutes heading, with its extra spaces trimmed.
  hub.reply("/api/v1/notes/generate", 200, R"({"notes":"intro\n#  Meeting Minutes:  Door plan \n## Purpose"})");
  auto generated = prog->post("/notes/generate", R"({"session_id":")" + a + R"("})");
  EXPECT_EQ(generated->body, R"({"notes":"intro\n#  Meeting Minutes:  Door plan \n## Purpose"})" "\n");
  EXPECT_EQ(keptEntry(a), "Door plan|intro\n#  Meeting Minutes:  Door plan \n## Purpose");
  // A title in the hub's reply is kept as given.
  hub.reply("/api/v1/notes/generate", 200, R"({"notes":"# X","title":"Given title"})");
  prog->post("/notes/generate", R"({"session_id":")" + b + R"("})");
  EXPECT_EQ(keptEntry(b), "Given title|# X");
  // A failed generate keeps what was there.
  hub.reply("/api/v1/notes/generate", 500, R"({"error":"busy","notes":"# Y"})");
  prog->post("/notes/generate", R"({"session_id":")" + b + R"("})");
  EXPECT_EQ(keptEntry(b), "Given title|# X");

  // Saving answers saved true and keeps the given title and markdown.
  Json saved = testsupport::json(prog->post("/notes/save", R"({"session_id":")" + a + R"(","notes_markdown":"# Edited","title":"Q3"})")->body);
  EXPECT_EQ(saved["saved"], true) << saved.dump();
  EXPECT_EQ(keptEntry(a), "Q3|# Edited");
  // An empty title on save falls back to the heading of the saved markdown.
  prog->post("/notes/save", R"({"session_id":")" + a + R"(","notes_markdown":"# Meeting Minutes: Again","title":""})");
  EXPECT_EQ(keptEntry(a), "Again|# Meeting Minutes: Again");

  // The notes route replaces b's entry, title and notes alike.
  EXPECT_EQ(prog->post("/sessions/notes", R"({"session_id":")" + b + R"(","title":"Only here","notes":"text"})")->body,
            "{\"saved\":true}\n");
  EXPECT_EQ(keptEntry(b), "Only here|text");
  // A missing or non-string session_id is a 400 in plain text. An unknown session is a 200 whose
  // JSON body holds the error.
  struct Bad {
    std::string body;
    int status;
    std::string reply;
  } bad[] = {
      {"{}", 400, "session_id required\n"},
      {R"({"session_id":7})", 400, "session_id required\n"},
      {R"({"session_id":"s-none","title":"t","notes":"n"})", 200, "{\"error\":\"session not found: s-none\"}\n"},
  };
  for (const auto& c : bad) {
    auto res = prog->post("/sessions/notes", c.body);
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.reply) << c.body;
  }
  // The notes route accepts POST only.
  EXPECT_EQ(prog->get("/sessions/notes")->status, 405);

  // Deleting b removes its kept entry and leaves a's untouched.
  ASSERT_TRUE(prog->post("/sessions/delete", R"({"session_id":")" + b + R"("})"));
  EXPECT_EQ(keptEntry(b), "none");
  EXPECT_EQ(keptEntry(a), "Again|# Meeting Minutes: Again");

  // A broken side file is set aside, never lost.
  testsupport::writeFile(notesFile(), "{broken");
  // Reading a broken notes file yields no title, moves the file aside to .broken and logs one line
  // saying so.
  EXPECT_EQ(getJSON("/sessions/get?id=" + a)["title"], "");
  EXPECT_EQ(testsupport::readFile(notesFile() + ".broken"), "{broken");
  EXPECT_TRUE(prog->waitErr("[notes] " + notesFile() + " is not a JSON object; set aside as " + notesFile() + ".broken\n"));
}

}  // namespace
