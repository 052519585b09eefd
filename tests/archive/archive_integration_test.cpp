// Black-box tests of the session archive and meeting notes endpoints of the
// built program, with a fake hub and git server and a sessions.jsonl fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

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

// The hub token handed to the program in SetUp; the template and generate tests check that the hub
// receives it as "token <value>" in the Authorization header.
constexpr const char* kHubToken = "hubtoken-0123456789abcdef";
// The hub path the program posts note requests to; tests queue replies for it and read back
// exactly what the program sent.
constexpr const char* kGeneratePath = "/api/v1/notes/generate";
// The path the program fetches the minutes rules from; whether the hub has a reply queued here
// decides what /notes/template reports.
constexpr const char* kTemplatePath = "/api/v1/repos/morva-ltd/pm/raw/meetings/MEETING_MINUTES_RULES.md";

// One stored record as a JSON line; keys in `extra` replace the record's defaults, as the save
// tests show when they set category, started_at or transcripts.
std::string line(const std::string& id, const Json& extra = Json::object()) {
  return testsupport::sessionRecordLine(id, nullptr, extra);
}

// Uses EXPECT rather than ASSERT, so a missing response or a non-JSON body marks the test failed
// but returns null and lets the test go on to its other checks.
Json parse(const httplib::Result& res) {
  EXPECT_TRUE(res);
  if (!res) return nullptr;
  auto v = core::parseJSON(res->body);
  EXPECT_TRUE(v) << res->body;
  return v ? *v : Json(nullptr);
}

// The session_id of each record in the reply's "past" array, kept in reply order so tests can
// check newest-first sorting.
std::vector<std::string> pastIDs(const Json& reply) {
  std::vector<std::string> ids;
  for (const auto& rec : reply["past"]) ids.push_back(core::jsonString(rec, "session_id"));
  return ids;
}

// Each test gets its own hub and its own program launched against the hub's url; calling start
// again replaces the running program with one that has a different environment.
struct Archive : ::testing::Test {
  FakeHub hub;
  std::unique_ptr<Program> prog;

  // A fatal assertion in this helper only leaves start itself, so a failed launch still reports
  // the program's stderr through err() and the test's later calls fail on their own.
  void start(std::map<std::string, std::string> env = {}) {
    ProgramOptions opts;
    opts.env = std::move(env);
    prog = std::make_unique<Program>(hub.url(), opts);
    ASSERT_FALSE(prog->token().empty()) << prog->err();
  }
  // The default launch carries the hub token, so template and note requests reach the hub; tests
  // that need no token or another hub url call start again.
  void SetUp() override { start({{"MORVA_TOKEN", kHubToken}}); }
  std::string sessionsFile() const { return prog->store() + "/sessions.jsonl"; }
  // Replaces the whole archive file; the delete tests rely on this to begin each step from exactly
  // the text they wrote.
  void writeSessions(const std::string& text) { testsupport::writeFile(sessionsFile(), text); }
};

// ---- /sessions -----------------------------------------------------------

TEST_F(Archive, ListingLimitsNewestFirst) {
  // Twelve records with hours h+8, so 0800 through 1900, written oldest first; the 1900 record
  // must come back first whatever the limit.
  std::string file;
  for (int h = 0; h < 12; ++h) file += line(core::strf("s-2025-03-14-%02d00-meeting", h + 8)) + "\n";
  writeSessions(file);

  // The default limit is 10, and 0, 500 and a non-number all fall back to it; 3 is honoured, and
  // 200 is allowed but only 12 records exist.
  struct Case {
    const char* query;
    size_t want;
  } cases[] = {{"", 10}, {"?limit=0", 10}, {"?limit=500", 10}, {"?limit=abc", 10}, {"?limit=3", 3}, {"?limit=200", 12}};
  for (const auto& c : cases) {
    Json reply = parse(prog->get(std::string("/sessions") + c.query));
    EXPECT_EQ(reply["past"].size(), c.want) << c.query;
    EXPECT_EQ(pastIDs(reply).front(), "s-2025-03-14-1900-meeting") << c.query;
  }
}

TEST_F(Archive, CursorAndSkippedLines) {
  // Three real records with blank, whitespace-only, non-JSON and truncated-JSON lines between
  // them; the listing must skip those lines and still return all three, newest first.
  writeSessions(line("s-2025-03-14-0900-meeting") + "\n\n   \nnot json\n" + line("s-2025-03-14-1000-meeting") +
                "\n{\"broken\": \n" + line("s-2025-03-14-1100-meeting") + "\n");
  Json all = parse(prog->get("/sessions"));
  EXPECT_EQ(pastIDs(all), (std::vector<std::string>{"s-2025-03-14-1100-meeting", "s-2025-03-14-1000-meeting",
                                                    "s-2025-03-14-0900-meeting"}));
  // A record comes back as stored.
  EXPECT_EQ(core::toJSON(all["past"][2]), line("s-2025-03-14-0900-meeting"));

  // The cursor excludes its own record and everything newer, so only the 0900 record is left.
  Json before = parse(prog->get("/sessions?before=s-2025-03-14-1000-meeting"));
  EXPECT_EQ(pastIDs(before), std::vector<std::string>{"s-2025-03-14-0900-meeting"});

  // The raw body is checked because a cursor older than every record must give an empty array, not
  // the null used when the file has no records.
  auto none = prog->get("/sessions?before=s-2025-03-14-0800-meeting");
  ASSERT_TRUE(none);
  EXPECT_NE(none->body.find("\"past\":[]}"), std::string::npos) << none->body;
}

TEST_F(Archive, PastIsNullWithoutReadableRecords) {
  // Checked byte for byte: with no sessions file the current block is the idle default with a zero
  // start time, past is null, and the body ends in a line feed.
  auto missing = prog->get("/sessions");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body,
            "{\"current\":{\"category\":\"\",\"chunk_count\":0,\"session_id\":\"\",\"started_at\":"
            "\"0001-01-01T00:00:00Z\",\"state\":\"idle\",\"transcripts_in_mem\":null},\"past\":null}\n");
  // A file holding only blank lines counts as having no records, so past stays null rather than
  // [].
  writeSessions("\n   \n\n");
  EXPECT_TRUE(parse(prog->get("/sessions"))["past"].is_null());
  // Passing false sends no session token, and the listing refuses the request.
  EXPECT_EQ(prog->get("/sessions", false)->status, 401);
}

// ---- /sessions/export ----------------------------------------------------

TEST_F(Archive, ExportIsAMarkdownDownload) {
  // The stamp counts whole seconds from the session start: 754.9 s truncates to 754 s, which is 12
  // min 34 s, giving "[12:34]".
  core::Transcript spoken;
  spoken.Engine = "elevenlabs";
  spoken.Final = "Status update";
  spoken.Timestamp = 1741941000.0 + 754.9;  // 2025-03-14T09:30:00+01:00 plus 754.9 s
  writeSessions(line("s-2025-03-14-0930-meeting", {{"transcripts", Json::array({core::toJson(spoken)})}}) + "\n");

  // A download in a browser window carries the token in the query.
  auto res = prog->get("/sessions/export?id=s-2025-03-14-0930-meeting&format=md&token=" + prog->token(), false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/markdown; charset=utf-8");
  // The file name joins the date part of the id and the category: Session_2025-03-14_meeting.md.
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"Session_2025-03-14_meeting.md\"");
  // 2m5s is the record's 125 s, the same duration the generate test sees as durationSeconds; the
  // one attendee comes from the record's user because the transcript has no speaker labels.
  EXPECT_EQ(res->body,
            "---\ndate: 2025-03-14\ntime: 09:30\nduration: 2m5s\ncategory: meeting\n"
            "session_id: s-2025-03-14-0930-meeting\nattendees:\n  - dedo\n---\n\n"
            "# Session Transcript: meeting\n\n"
            "**Date:** 2025-03-14 09:30 | **Duration:** 2m5s | **Category:** meeting\n\n"
            "---\n\n"
            "[12:34] Status update\n\n");
}

TEST_F(Archive, ExportErrorsArePlainText) {
  // The token is sent here, so the 400 comes from the missing id, and error bodies are plain text
  // rather than JSON.
  auto noID = prog->get("/sessions/export");
  EXPECT_EQ(noID->status, 400);
  EXPECT_EQ(noID->body, "id query parameter required\n");
  EXPECT_EQ(noID->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // Without a sessions file the export answers 404; only the prefix is checked because the rest of
  // the text is the system's read error.
  auto noFile = prog->get("/sessions/export?id=s-x");
  EXPECT_EQ(noFile->status, 404);
  EXPECT_TRUE(noFile->body.starts_with("failed to read sessions: ")) << noFile->body;

  writeSessions(line("s-a") + "\n");
  auto unknown = prog->get("/sessions/export?id=s-x");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "session not found: s-x\n");
  // The same request without any token is refused, so the export above passed only because of the
  // query token.
  EXPECT_EQ(prog->get("/sessions/export?id=s-a", false)->status, 401);
}

// ---- /sessions/delete ----------------------------------------------------

TEST_F(Archive, DeleteChecksMethodThenTokenThenBody) {
  // A GET is rejected with 405 even without a token, so the method is checked before the token.
  auto get = prog->get("/sessions/delete", false);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "POST only\n");
  // A valid body without the token still gets 401, so the token is checked before the body is
  // read.
  EXPECT_EQ(prog->post("/sessions/delete", "{\"session_id\":\"s-a\"}", false)->status, 401);
  // An empty body, an empty object, an empty id, a numeric id and an array all give the same 400
  // text; a non-string id is not converted.
  for (const char* body : {"", "{}", "{\"session_id\":\"\"}", "{\"session_id\":5}", "[]"}) {
    auto res = prog->post("/sessions/delete", body);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(res->body, "session_id required\n") << body;
  }
  // Without a file there is nothing to rewrite.
  auto noFile = parse(prog->post("/sessions/delete", "{\"session_id\":\"s-a\"}"));
  EXPECT_TRUE(core::jsonString(noFile, "error").find("sessions.jsonl") != std::string::npos) << noFile;
}

TEST_F(Archive, DeleteRemovesEveryCopyAndTheChunkFolder) {
  // s-a is stored twice, the second copy with another chunk_count, and b is padded with spaces and
  // followed by a blank line and a non-JSON line.
  std::string a = line("s-a"), b = line("s-b");
  writeSessions(a + "\n  " + b + "  \n\nnot json\n" + line("s-a", {{"chunk_count", 9}}) + "\n");
  fs::create_directories(prog->store() + "/chunks/s-a/screenshots");
  testsupport::writeFile(prog->store() + "/chunks/s-a/0001.wav", "RIFF");
  fs::create_directories(prog->store() + "/chunks/s-b");

  EXPECT_EQ(prog->post("/sessions/delete", "{\"session_id\":\"s-a\"}")->body, "{\"deleted\":true}\n");
  // Both s-a copies are gone, b is trimmed, the blank line is dropped and the malformed line is
  // kept as written.
  EXPECT_EQ(testsupport::readFile(sessionsFile()), b + "\nnot json\n");
  // The whole chunk folder of s-a goes, including its screenshots subfolder and audio file, while
  // s-b's folder stays.
  EXPECT_FALSE(fs::exists(prog->store() + "/chunks/s-a"));
  EXPECT_TRUE(fs::exists(prog->store() + "/chunks/s-b"));

  // An unknown id keeps the records, trimmed, without blank lines.
  writeSessions("\n  " + a + "\t\n\n" + b + "\n");
  // An id with no record still reports deleted, and the file is rewritten with its lines trimmed.
  EXPECT_EQ(prog->post("/sessions/delete", "{\"session_id\":\"s-zzz\"}")->body, "{\"deleted\":true}\n");
  EXPECT_EQ(testsupport::readFile(sessionsFile()), a + "\n" + b + "\n");

  // Deleting the last records leaves a single line feed.
  EXPECT_EQ(prog->post("/sessions/delete", "{\"session_id\":\"s-a\"}")->body, "{\"deleted\":true}\n");
  EXPECT_EQ(prog->post("/sessions/delete", "{\"session_id\":\"s-b\"}")->body, "{\"deleted\":true}\n");
  // Removing every record leaves a file holding one line feed, not an empty file.
  EXPECT_EQ(testsupport::readFile(sessionsFile()), "\n");
}

// Ids that would name a folder outside the chunks folder are refused before
// the archive is read or rewritten.
TEST_F(Archive, DeleteRefusesIdsThatAreNoPlainName) {
  // Targets a traversing id could reach: a file beside the chunks folder and a sibling chunk
  // folder.
  testsupport::writeFile(prog->store() + "/x/keep.txt", "keep");
  testsupport::writeFile(prog->store() + "/chunks/other/0001.wav", "RIFF");
  // The archive even holds a record with the id "../x", so the refusal cannot depend on whether
  // the id exists.
  const std::string file = line("../x") + "\n" + line("s-b") + "\n";
  writeSessions(file);
  // These ids cover parent traversal, the dot names, a path that resolves back to the chunks
  // folder itself, and an absolute path; each must leave the file and both targets untouched.
  for (const char* id : {"../x", ".", "..", "other/..", "/tmp"}) {
    Json body = core::jsonMap({{"session_id", id}});
    auto res = prog->post("/sessions/delete", core::toJSON(body));
    EXPECT_EQ(res->status, 400) << id;
    EXPECT_TRUE(res->body.starts_with("invalid session_id: ")) << res->body;
    EXPECT_EQ(testsupport::readFile(sessionsFile()), file) << id;
    EXPECT_TRUE(fs::exists(prog->store() + "/x/keep.txt")) << id;
    EXPECT_TRUE(fs::exists(prog->store() + "/chunks/other/0001.wav")) << id;
  }
}

// ---- /health ---------------------------------------------------------------

TEST_F(Archive, HealthReportsTodaysCost) {
  // The ids carry a local calendar date, so today and yesterday are taken with localtime_r,
  // yesterday as 86400 s before now.
  std::time_t now = std::time(nullptr);
  std::tm today{}, yesterday{};
  ::localtime_r(&now, &today);
  std::time_t before = now - 86400;
  ::localtime_r(&before, &yesterday);
  auto id = [](const std::tm& t, const char* rest) {
    return core::strf("s-%04d-%02d-%02d-%s", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, rest);
  };
  // Expected total 0.25 + 0.5 = 0.75: the cost given as the string "1.0" is not added, yesterday's
  // 2.0 falls outside the day, and the "x-" record's 4.0 has no s- prefix.
  writeSessions(line(id(today, "0900-meeting"), {{"elevenlabs_cost_usd", 0.25}}) + "\n" +
                line(id(today, "1000-meeting"), {{"elevenlabs_cost_usd", 0.5}}) + "\n" +
                line(id(today, "1100-meeting"), {{"elevenlabs_cost_usd", "1.0"}}) + "\n" +
                line(id(yesterday, "0900-meeting"), {{"elevenlabs_cost_usd", 2.0}}) + "\n" +
                line("x-" + id(today, "0900"), {{"elevenlabs_cost_usd", 4.0}}) + "\n");
  // /health answers without the session token.
  Json health = parse(prog->get("/health", false));
  EXPECT_DOUBLE_EQ(health["daily_elevenlabs_cost_usd"].get<double>(), 0.75) << health;
}

// ---- /notes/template and /notes/generate -----------------------------------

TEST_F(Archive, TemplateFromTheGitServerThenCached) {
  hub.reply(kTemplatePath, 200, "# Minutes rules\n", "text/plain");
  Json first = parse(prog->get("/notes/template", false));
  // The first request reports the git server as the source along with the text it served.
  EXPECT_EQ(first, Json::parse(R"({"source":"gitea","template":"# Minutes rules\n"})"));
  Json second = parse(prog->get("/notes/template", false));
  EXPECT_EQ(second["source"], "gitea-cached");
  // Only one fetch reached the hub; the second answer came from the program's cache and was marked
  // as cached.
  auto fetches = hub.requests(kTemplatePath);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].header("Authorization"), std::string("token ") + kHubToken);
}

TEST_F(Archive, TemplateWithoutTokenIsBuiltIn) {
  // Replaces the program from SetUp with one launched without the hub token.
  start();  // no hub token
  Json reply = parse(prog->get("/notes/template", false));
  EXPECT_EQ(reply["source"], "hardcoded");
  // The byte length pins the whole built-in template, so any edit to its text shows up here.
  EXPECT_EQ(reply["template"].get<std::string>().size(), 442u);
  EXPECT_TRUE(reply["template"].get<std::string>().starts_with("# Meeting Minutes: {Title}\n"));
  // Without a token the program never asks the hub.
  EXPECT_TRUE(hub.requests(kTemplatePath).empty());
}

TEST_F(Archive, GenerateSendsTheRecordAndPassesTheReplyOn) {
  // The transcript is given as raw JSON with only two keys, so the sent body shows whether the
  // record's transcripts are passed on unchanged.
  writeSessions(line("s-a", {{"transcripts", Json::array({Json::parse(R"({"engine":"elevenlabs","final":"hi"})")})}}) +
                "\n");
  hub.reply(kGeneratePath, 200, R"({"usage":{"z":1,"a":2},"notes":"# Minutes <b>"})");
  auto res = prog->post("/notes/generate", "{\"session_id\":\"s-a\"}");
  EXPECT_EQ(res->body, "{\"notes\":\"# Minutes \\u003cb\\u003e\",\"usage\":{\"a\":2,\"z\":1}}\n");

  auto sent = hub.requests(kGeneratePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("token ") + kHubToken);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // Before any template request the body has no "template" key.
  EXPECT_EQ(sent[0].body,
            "{\"category\":\"meeting\",\"durationSeconds\":125,\"sessionId\":\"s-a\","
            "\"startedAt\":\"2025-03-14T09:30:00+01:00\",\"stoppedAt\":\"2025-03-14T09:32:05+01:00\","
            "\"transcripts\":[{\"engine\":\"elevenlabs\",\"final\":\"hi\"}],\"user\":\"dedo\"}");

  // Once a template has been fetched and cached, later generate requests carry its text under
  // "template".
  hub.reply(kTemplatePath, 200, "# Rules", "text/plain");
  prog->get("/notes/template", false);
  prog->post("/notes/generate", "{\"session_id\":\"s-a\"}");
  sent = hub.requests(kGeneratePath);
  ASSERT_EQ(sent.size(), 2u);
  Json second = Json::parse(sent[1].body);
  EXPECT_EQ(second["template"], "# Rules");
}

TEST_F(Archive, GenerateErrorShapes) {
  writeSessions(line("s-a") + "\n");
  struct Case {
    int status;
    const char* body;
    std::string want;  // the whole "error" text, or its beginning when it ends in "..."
  } cases[] = {
      {502, "<html>bad gateway</html>", "failed to parse LLM response: ..."},
      {200, "[1,2]", "failed to parse LLM response: ..."},
      {500, R"({"error":""})", "HTTP 500 from bot server"},
      {503, R"({"detail":"x"})", "HTTP 503 from bot server"},
      {429, R"({"error":"rate limited"})", "rate limited"},
  };
  // The program answers 200 in every case: a reply that is not a JSON object gives a parse error,
  // an empty or absent error text gives "HTTP <status> from bot server", and a non-empty error
  // text is passed on as it is.
  for (const auto& c : cases) {
    hub.reply(kGeneratePath, c.status, c.body);
    auto res = prog->post("/notes/generate", "{\"session_id\":\"s-a\"}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    std::string error = core::jsonString(parse(res), "error");
    // A want ending in "..." is compared as a prefix, because the rest of a parse error is the
    // parser's own message.
    if (c.want.ends_with("..."))
      EXPECT_TRUE(error.starts_with(c.want.substr(0, c.want.size() - 3))) << c.body << " -> " << error;
    else
      EXPECT_EQ(error, c.want) << c.body;
  }
  // An unknown id gets a JSON error, not a status error.
  EXPECT_EQ(prog->post("/notes/generate", "{\"session_id\":\"s-nope\"}")->body,
            "{\"error\":\"session not found: s-nope\"}\n");
  // A missing, non-string or unparsable session_id gets a plain-text 400 before any lookup.
  for (const char* body : {"", "{}", "{\"session_id\":1}", "nope"}) {
    auto res = prog->post("/notes/generate", body);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(res->body, "session_id required\n");
  }
  EXPECT_EQ(prog->get("/notes/generate", false)->status, 405);
  EXPECT_EQ(prog->post("/notes/generate", "{\"session_id\":\"s-a\"}", false)->status, 401);
}

TEST_F(Archive, GenerateWhenTheHubCannotBeReached) {
  // The hub url points at a port from freePort where the test starts no server, so the connection
  // itself fails.
  start({{"MORVA_TOKEN", kHubToken}, {"MORVA_HUB_URL", "http://127.0.0.1:" + std::to_string(testsupport::freePort())}});
  writeSessions(line("s-a") + "\n");
  std::string error = core::jsonString(parse(prog->post("/notes/generate", "{\"session_id\":\"s-a\"}")), "error");
  EXPECT_TRUE(error.starts_with("LLM request failed: ")) << error;
}

// ---- /notes/pm-path, /notes/browse-pm-path ----------------------------------

struct Notes : Archive {
  // pm is the PM repo folder; fakeBin holds the chooser script and the args file it writes.
  TempDir pm;
  TempDir fakeBin;

  // Writes config.json holding only pmRepoPath, so any other key already in the file is lost.
  void setPmPath(const std::string& path) {
    testsupport::writeFile(prog->store() + "/config.json", core::toJSONIndent(core::jsonMap({{"pmRepoPath", path}})));
  }
  // A stand-in zenity that prints `output` and exits with `code`, noting its arguments.
  void startWithChooser(const std::string& output, int code) {
    // The script writes each of its arguments on its own line into fakeBin/args; `output` becomes
    // a single-quoted printf format, so "\\n" turns into a line feed and the text must contain no
    // single quote or %.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + fakeBin.path + "/args\"\nprintf '" + output +
                         "'\nexit " + std::to_string(code) + "\n";
    testsupport::writeFile(fakeBin / "zenity", script);
    fs::permissions(fakeBin / "zenity", fs::perms::owner_all);
    const char* path = ::getenv("PATH");
    // fakeBin comes first on PATH so the script is found before any installed chooser; the test's
    // own PATH is appended, or nothing when it is unset.
    start({{"MORVA_TOKEN", kHubToken}, {"PATH", fakeBin.path + ":" + MORVA_STANDIN_BIN + ":" + (path ? path : "")}});
  }
};

TEST_F(Notes, PmPathStatus) {
  // With no config the answer has an empty path and is neither existing nor writable.
  EXPECT_EQ(prog->get("/notes/pm-path")->body, "{\"exists\":false,\"path\":\"\",\"writable\":false}\n");
  setPmPath(pm.path);
  EXPECT_EQ(parse(prog->get("/notes/pm-path")), core::jsonMap({{"exists", true}, {"path", pm.path}, {"writable", true}}));
  // The writability check leaves no probe file behind in the repo.
  EXPECT_FALSE(fs::exists(pm / ".morva-write-test"));
  // A configured path that does not exist is reported with an empty path, exactly as when nothing
  // is set.
  setPmPath(pm / "gone");
  EXPECT_EQ(prog->get("/notes/pm-path")->body, "{\"exists\":false,\"path\":\"\",\"writable\":false}\n");
  EXPECT_EQ(prog->get("/notes/pm-path", false)->status, 401);
}

TEST_F(Notes, BrowseStoresTheChosenFolderWithoutTrailingSlash) {
  // The chooser prints the folder with a trailing slash and a line feed; the program stores it
  // without either.
  startWithChooser(pm.path + "/\\n", 0);
  testsupport::writeFile(prog->store() + "/config.json", "{\"screenshotPath\": \"/shots\"}");
  auto res = prog->post("/notes/browse-pm-path", "");
  EXPECT_EQ(parse(res), core::jsonMap({{"exists", true}, {"path", pm.path}, {"writable", true}}));
  // The other key is kept; the file is rewritten indented, keys in order.
  EXPECT_EQ(testsupport::readFile(prog->store() + "/config.json"),
            "{\n  \"pmRepoPath\": \"" + pm.path + "\",\n  \"screenshotPath\": \"/shots\"\n}");
  // The arguments show the chooser was asked for a single folder with this title.
  EXPECT_EQ(testsupport::readFile(fakeBin / "args"), "--file-selection\n--directory\n--title=Select your PM repo folder\n");
  EXPECT_EQ(prog->get("/notes/browse-pm-path", false)->status, 405);
}

TEST_F(Notes, BrowseCancelledOrEmpty) {
  // Exit code 1 with no output is reported as a cancel.
  startWithChooser("", 1);
  EXPECT_EQ(prog->post("/notes/browse-pm-path", "")->body, "{\"error\":\"cancelled\"}\n");
  // Exit 0 with only spaces and slashes leaves nothing once trimmed; neither case creates
  // config.json.
  startWithChooser("  ///\\n", 0);
  EXPECT_EQ(prog->post("/notes/browse-pm-path", "")->body, "{\"error\":\"no path selected\"}\n");
  EXPECT_FALSE(fs::exists(prog->store() + "/config.json"));
}

TEST_F(Notes, BrowseWithoutAChooserIsCancelled) {
  TempDir emptyBin;
  // PATH holds only an empty folder, so no chooser can be started, and that is reported as a
  // cancel too.
  start({{"PATH", emptyBin.path}});
  EXPECT_EQ(prog->post("/notes/browse-pm-path", "")->body, "{\"error\":\"cancelled\"}\n");
}

TEST_F(Notes, BrowseNeverOverwritesABrokenConfigFile) {
  startWithChooser(pm.path + "\\n", 0);
  // A config file cut off mid-object cannot be merged, so the save fails, the error names the
  // file, and the file keeps its bytes.
  testsupport::writeFile(prog->store() + "/config.json", "{\"screenshotPath\": \"/shots\",");
  std::string error = core::jsonString(parse(prog->post("/notes/browse-pm-path", "")), "error");
  EXPECT_TRUE(error.starts_with("failed to save: ")) << error;
  EXPECT_NE(error.find(prog->store() + "/config.json"), std::string::npos) << error;
  EXPECT_EQ(testsupport::readFile(prog->store() + "/config.json"), "{\"screenshotPath\": \"/shots\",");
}

// ---- /notes/save -------------------------------------------------------------

TEST_F(Notes, SaveWritesMinutesAndTranscriptIntoTheMeetingFolder) {
  core::Transcript t;
  t.Engine = "elevenlabs";
  t.Final = "Kick-off";
  // 65 s after the start is stamped "[1:05]" in the saved transcript.
  t.Timestamp = 1741941000.0 + 65;  // 2025-03-14T09:30:00+01:00 plus 65 s
  writeSessions(line("s-2025-03-14-0930-testing", {{"category", "testing"}, {"transcripts", Json::array({core::toJson(t)})}}) +
                "\n");
  setPmPath(pm.path);
  // The folder is day.month.year.hour-minute followed by ".meeting", which stays "meeting" here
  // even though the record's category is testing.
  std::string folder = pm.path + "/meetings/14.03.2025.09-30.meeting";

  // An empty title names the minutes file after the category with its first letter capitalised:
  // Testing.
  Json reply = parse(prog->post("/notes/save", R"({"session_id":"s-2025-03-14-0930-testing","notes_markdown":"# Notes\n","title":""})"));
  EXPECT_EQ(reply, core::jsonMap({{"folder", folder},
                                  {"minutes_path", folder + "/Minutes_2025-03-14_Testing.md"},
                                  {"saved", true},
                                  {"transcript_path", folder + "/Transcript_2025-03-14.md"}}));
  EXPECT_EQ(testsupport::readFile(folder + "/Minutes_2025-03-14_Testing.md"), "# Notes\n");
  // Unlike the export's 2m5s, the saved transcript gives the duration in plain seconds: 125s.
  EXPECT_EQ(testsupport::readFile(folder + "/Transcript_2025-03-14.md"),
            "# Transcript: Testing\n\n**Date:** 2025-03-14 09:30\n**Duration:** 125s\n**Category:** testing\n\n"
            "---\n\n[1:05] Kick-off\n\n");

  // Other titles add minutes files beside the first, always inside the folder.
  for (auto [title, file] : {std::pair{"Q3 / Roadmap", "Minutes_2025-03-14_Q3-_-Roadmap.md"},
                             std::pair{"Sprint review: Q3", "Minutes_2025-03-14_Sprint-review_-Q3.md"},
                             std::pair{"../../../escape", "Minutes_2025-03-14__________escape.md"}}) {
    Json body = core::jsonMap({{"session_id", "s-2025-03-14-0930-testing"}, {"notes_markdown", "x"}, {"title", title}});
    Json r = parse(prog->post("/notes/save", core::toJSON(body)));
    // Spaces become "-", and "/", ":" and "." become "_": "../../../" is nine characters, which
    // with the separator after the date gives ten underscores, so the file stays in the folder.
    EXPECT_EQ(r["minutes_path"], folder + "/" + file) << title;
  }
  std::vector<std::string> files;
  // Walks the whole repo: exactly these five files exist, all in the meeting folder, so no title
  // wrote elsewhere.
  for (const auto& e : fs::recursive_directory_iterator(pm.path))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), pm.path).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{
                       "meetings/14.03.2025.09-30.meeting/Minutes_2025-03-14_Q3-_-Roadmap.md",
                       "meetings/14.03.2025.09-30.meeting/Minutes_2025-03-14_Sprint-review_-Q3.md",
                       "meetings/14.03.2025.09-30.meeting/Minutes_2025-03-14_Testing.md",
                       "meetings/14.03.2025.09-30.meeting/Minutes_2025-03-14__________escape.md",
                       "meetings/14.03.2025.09-30.meeting/Transcript_2025-03-14.md",
                   }));
}

TEST_F(Notes, SaveErrors) {
  // The title is optional, so this body is valid.
  const std::string ok = R"({"session_id":"s-a","notes_markdown":"# N"})";
  // A missing id or notes, or a non-string title, gives the plain-text 400.
  for (const char* body : {"", "{}", R"({"session_id":"s-a"})", R"({"notes_markdown":"# N"})",
                           R"({"session_id":"s-a","notes_markdown":"# N","title":7})"}) {
    auto res = prog->post("/notes/save", body);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(res->body, "session_id and notes_markdown required\n") << body;
  }
  // With no repo configured the error comes before any session lookup.
  EXPECT_EQ(prog->post("/notes/save", ok)->body, "{\"error\":\"PM repo not found\"}\n");
  setPmPath(pm / "missing");
  EXPECT_EQ(prog->post("/notes/save", ok)->body, "{\"error\":\"PM repo not found\"}\n");
  setPmPath(pm.path);
  // s-a's started_at is not a timestamp the program can read, so saving it fails after the lookup;
  // s-b keeps the fixture's start time.
  writeSessions(line("s-b") + "\n" + line("s-a", {{"started_at", "14.03.2025"}}) + "\n");
  EXPECT_EQ(prog->post("/notes/save", R"({"session_id":"s-x","notes_markdown":"# N"})")->body,
            "{\"error\":\"session not found: s-x\"}\n");
  std::string error = core::jsonString(parse(prog->post("/notes/save", ok)), "error");
  EXPECT_TRUE(error.starts_with("invalid started_at: ")) << error;
  // A file where the meetings folder should be.
  testsupport::writeFile(pm / "meetings", "not a folder");
  error = core::jsonString(parse(prog->post("/notes/save", R"({"session_id":"s-b","notes_markdown":"# N"})")), "error");
  EXPECT_TRUE(error.starts_with("failed to create folder: ")) << error;
  EXPECT_EQ(prog->get("/notes/save", false)->status, 405);
  EXPECT_EQ(prog->post("/notes/save", ok, false)->status, 401);
}

}  // namespace
