// "/traces", "/agents" and "/timeline" of the built program, over the
// assistant's files in a temporary home and a live recording.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/process.h"
#include "tests/recording/pcm.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"

namespace fs = std::filesystem;
using core::Json;
using testsupport::FakeHub;
using testsupport::json;
using testsupport::Program;
using testsupport::writeFile;

namespace {

// The value is milliseconds since the epoch on the program's clock, the unit the history lines use
// for "timestamp".
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now().time_since_epoch()).count();
}

// This builds one line in the shape of the assistant's history.jsonl, newline included, so lines
// can be concatenated into a file.
std::string historyLine(const std::string& display, int64_t ms, const std::string& project, const std::string& session) {
  Json o = Json::object();
  o["display"] = display;
  o["timestamp"] = ms;
  o["project"] = project;
  o["sessionId"] = session;
  return core::toJSON(o) + "\n";
}

// Milliseconds are formatted as RFC 3339, the form the endpoints use for "timestamp" and "ts".
std::string rfcMs(int64_t ms) { return core::rfc3339(core::TimePoint(std::chrono::milliseconds(ms))); }

// The request is sent with the token. The status and content type are checked. When the request
// fails in transport, a null Json is returned, so the caller's checks fail instead of reading a
// missing reply.
Json get(Program& p, const std::string& path) {
  auto res = p.get(path);
  EXPECT_TRUE(res);
  if (!res) return Json();
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  return json(res->body);
}

// Non-string values are dumped as JSON text, so a rich display such as {"rich":[1]} can still be
// compared as a string.
std::vector<std::string> texts(const Json& rows, const char* key = "text") {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[key].is_string() ? r[key].get<std::string>() : r[key].dump());
  return out;
}

// Members start in declaration order: the hub before the program that uses its URL, and the
// program before the folder that uses its home. SetUp creates only the sessions folder, so each
// test writes its own history.jsonl.
struct TracesTest : ::testing::Test {
  FakeHub hub;
  Program p{hub.url()};
  std::string claude = p.home() + "/.claude";
  void SetUp() override { fs::create_directories(claude + "/sessions"); }
};

}  // namespace

TEST_F(TracesTest, EveryEndpointWantsTheToken) {
  for (const char* path : {"/traces", "/agents", "/timeline"}) {
    auto res = p.get(path, false);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << path;
    // Refusals are plain text, not JSON.
    EXPECT_EQ(res->body, "unauthorized\n") << path;
  }
}

// Filters, the look-back window, the limit and lines that do not decode.
TEST_F(TracesTest, TracesFilterAndKeepTheNewest) {
  const int64_t now = nowMs();
  std::string history = historyLine("three hours ago", now - 3 * 3600 * 1000, "/w/duskmere-game", "a");
  history += "not json at all\n";
  history += R"({"display":"wrong type","timestamp":"yesterday"})" "\n";
  history += "\xff\xfe{broken\n";
  // Prompt i is (40 - i) minutes old, so prompt 0 is 40 minutes old and prompt 11 is 29. Odd i
  // uses the Duskmere-GAME project and even i uses docs. Sessions are "a" for i < 6 and "b"
  // otherwise.
  for (int i = 0; i < 12; ++i)
    history += historyLine("prompt " + std::to_string(i), now - (40 - i) * 60 * 1000,
                           i % 2 ? "/home/u/morva-ltd/Duskmere-GAME" : "/home/u/morva-ltd/docs", i < 6 ? "a" : "b");
  writeFile(claude + "/history.jsonl", history);

  // The default window is one hour. It leaves out the three-hours-old line, and the three
  // undecodable lines are skipped, which gives 12.
  Json all = get(p, "/traces");
  EXPECT_EQ(all["ok"], true);
  EXPECT_EQ(all["since"], "1h");
  EXPECT_EQ(all["count"], 12);
  ASSERT_EQ(all["traces"].size(), 12u);
  const int64_t first = now - 40 * 60 * 1000;
  // The newest docs prompt is prompt 10, at 30 minutes back. The outer keys are sorted, but a
  // trace keeps the order text, timestamp, project, sessionId, and project is cut to its last path
  // element.
  auto raw = p.get("/traces?limit=1&project=docs");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, R"({"count":1,"ok":true,"since":"1h","traces":[{"text":"prompt 10","timestamp":")" +
                           rfcMs(first + 10 * 60 * 1000) + R"(","project":"docs","sessionId":"b"}]})" "\n");

  // The results are oldest first. "Game" matches Duskmere-GAME regardless of case. "PROMPT 1"
  // matches prompts 1, 10 and 11, of which the limit keeps the newest two. With a 4h window,
  // session "a" covers the old line and prompts 0 to 5. By request time prompt 10 is just past 30
  // minutes, so only prompt 11 stays.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"limit=5", {"prompt 7", "prompt 8", "prompt 9", "prompt 10", "prompt 11"}},
      {"project=Game&sessionId=a", {"prompt 1", "prompt 3", "prompt 5"}},
      {"q=PROMPT%201&limit=2", {"prompt 10", "prompt 11"}},
      {"since=4h&limit=2&sessionId=a", {"prompt 4", "prompt 5"}},
      {"since=4h&q=hours", {"three hours ago"}},
      {"since=30m", {"prompt 11"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(get(p, "/traces?" + c.query)["traces"]), c.want) << c.query;
  // A zero, negative, non-numeric or fractional limit falls back to the default and returns all
  // 12.
  for (const char* limit : {"0", "-3", "ten", "1.5"})
    EXPECT_EQ(get(p, std::string("/traces?limit=") + limit)["count"], 12) << limit;
  Json project = get(p, "/traces?project=game&limit=1");
  // Matching ignores case, but the reported project keeps its own case.
  EXPECT_EQ(project["traces"][0]["project"], "Duskmere-GAME");
  // An unparseable look-back is echoed back exactly as given.
  EXPECT_EQ(get(p, "/traces?since=yesterday")["since"], "yesterday");
}

// 201 lines in the window: the default limit keeps the newest 200.
TEST_F(TracesTest, DefaultLimitIs200) {
  const int64_t now = nowMs();
  std::string history;
  // Line i is (300 - i) seconds old, so p0 is the oldest. Keeping the newest 200 of 201 drops only
  // p0, and p1 comes first.
  for (int i = 0; i < 201; ++i) history += historyLine("p" + std::to_string(i), now - 1000 * (300 - i), "/x", "s");
  writeFile(claude + "/history.jsonl", history);
  Json r = get(p, "/traces");
  ASSERT_EQ(r["count"], 200);
  EXPECT_EQ(r["traces"][0]["text"], "p1");
}

// A line too long for the reader ends the reading; what came before stays.
TEST_F(TracesTest, OversizedLineEndsTheReading) {
  const int64_t now = nowMs();
  // At 1,100,000 characters, the middle line is over the reader's line limit. "after" is lost,
  // because reading stops instead of skipping the line.
  writeFile(claude + "/history.jsonl", historyLine("before", now - 1000, "/x", "s") +
                                           historyLine(std::string(1100000, 'y'), now - 900, "/x", "s") +
                                           historyLine("after", now - 800, "/x", "s"));
  EXPECT_EQ(texts(get(p, "/traces")["traces"]), std::vector<std::string>{"before"});
  EXPECT_EQ(texts(get(p, "/timeline")["items"]), std::vector<std::string>{"before"});
}

TEST_F(TracesTest, MissingAssistantFolder) {
  fs::remove_all(claude);
  // The error text carries the open error with the full path.
  EXPECT_EQ(p.get("/traces")->body, "{\"error\":\"cannot read history.jsonl: open " + claude +
                                        "/history.jsonl: no such file or directory\",\"ok\":false}\n");
  EXPECT_EQ(p.get("/agents")->body, "{\"error\":\"cannot read sessions dir\",\"ok\":false}\n");
  // /timeline does not fail. It answers ok with no items and reports its own default window, 2h.
  EXPECT_EQ(p.get("/timeline")->body, "{\"count\":0,\"items\":[],\"ok\":true,\"since\":\"2h\"}\n");
}

// A running process, one that has ended, a zero id, an id too large for the
// system, undecodable files, other names and a link out of the folder.
TEST_F(TracesTest, SessionsAliveAndEnded) {
  // The shell prints its own pid and exits, so endedPid names a process that has ended.
  auto ended = platform::runCommand({"sh", "-c", "echo $$"});
  ASSERT_TRUE(ended);
  const int64_t endedPid = std::stoll(ended->output);
  const int64_t started = 1700000000000;
  auto session = [&](int64_t pid, const std::string& id) {
    return "{\"pid\":" + std::to_string(pid) + ",\"sessionId\":\"" + id +
           "\",\"cwd\":\"/home/u/morva-ltd/duskmere\",\"startedAt\":" + std::to_string(started) +
           ",\"kind\":\"interactive\",\"name\":\"n-" + id + "\",\"extra\":{}}";
  };
  const std::string dir = claude + "/sessions/";
  writeFile(dir + "b-live.json", session(::getpid(), "live"));
  writeFile(dir + "a-ended.json", session(endedPid, "ended"));
  writeFile(dir + "c-zero.json", session(0, "zero"));
  // 4294967297 + pid - 1 is 2^32 + pid. Cut to 32 bits it would equal this live test's pid, yet it
  // must be reported as not alive.
  writeFile(dir + "d-huge.json", session(4294967297LL + ::getpid() - 1, "huge"));
  // This line and the next four are all left out of the reply: a string pid, a name not ending in
  // .json, a directory, and a link whose target lies outside the sessions folder.
  writeFile(dir + "e-bad.json", "{\"pid\":\"1\"}");
  writeFile(dir + "f-notes.txt", session(::getpid(), "txt"));
  fs::create_directory(dir + "g-folder.json");
  writeFile(p.home() + "/outside.json", session(::getpid(), "outside"));
  fs::create_symlink(p.home() + "/outside.json", dir + "h-link.json");

  // Each expected row gains "project", the cwd's last element, and "alive". startedAt becomes RFC
  // 3339, and the unknown "extra" key is dropped.
  auto row = [&](int64_t pid, const std::string& id, bool alive) {
    return "{\"pid\":" + std::to_string(pid) + ",\"sessionId\":\"" + id +
           "\",\"project\":\"duskmere\",\"cwd\":\"/home/u/morva-ltd/duskmere\",\"startedAt\":\"" + rfcMs(started) +
           "\",\"kind\":\"interactive\",\"name\":\"n-" + id + "\",\"alive\":" + (alive ? "true" : "false") + "}";
  };
  auto res = p.get("/agents");
  ASSERT_TRUE(res);
  // Inactive rows follow file name order (a, c, d). "count" counts only the active sessions.
  EXPECT_EQ(res->body, "{\"active\":[" + row(::getpid(), "live", true) + "],\"count\":1,\"inactive\":[" +
                           row(endedPid, "ended", false) + "," + row(0, "zero", false) + "," +
                           row(4294967297LL + ::getpid() - 1, "huge", false) + "],\"ok\":true}\n");
}

// Prompts and spoken text in one list: ties keep prompts first, old and empty
// entries stay out, and only the newest 500 are kept.
TEST(Timeline, MixesPromptsAndTranscripts) {
  FakeHub hub;
  hub.reply("/api/v1/transcribe", 200, R"({"text":"we ship friday","language_code":"en"})");
  rectest::Recorder rec(hub.url(), {rectest::tone(1)});
  auto& p = rec.p();
  ASSERT_TRUE(p.post("/sessions/start", R"({"category":"meeting"})"));
  Json spoken;
  // The loop polls up to 500 times, 20 ms apart, until the transcribed text reaches the timeline.
  for (int i = 0; i < 500 && spoken.empty(); ++i) {
    Json items = get(p, "/timeline")["items"];
    if (!items.empty()) spoken = items[0];
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(spoken.empty()) << p.err();
  const double ts = spoken["tsUnix"].get<double>();
  // The transcript's own time, rounded to milliseconds, anchors the prompts written below.
  const int64_t ms = std::llround(ts * 1000);
  EXPECT_EQ(core::toJSON(spoken), core::toJSON(core::jsonMap({{"engine", spoken["engine"]},
                                                              {"speaker", "tester"},
                                                              {"text", "we ship friday"},
                                                              {"ts", rfcMs(ms)},
                                                              {"tsUnix", ts},
                                                              {"type", "transcript"}})));

  fs::create_directories(p.home() + "/.claude");
  // "tie" shares the transcript's millisecond and must sort before it. The rich entry's numeric
  // project is reported as "". "too old" is three hours back, outside the default 2h.
  std::string history = historyLine("tie", ms, "/w/duskmere", "s");
  history += R"({"timestamp":)" + std::to_string(ms - 1000) + R"(,"display":{"rich":[1]},"project":7})" "\n";
  history += historyLine("earlier", ms - 60000, "/w/docs", "s");
  history += historyLine("too old", ms - 3 * 3600 * 1000, "/w/docs", "s");
  // A line without a timestamp stays out even with a 4h window, which is why that count is 5
  // rather than 6.
  history += R"({"display":"no time"})" "\n";
  writeFile(p.home() + "/.claude/history.jsonl", history);

  Json r = get(p, "/timeline");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["since"], "2h");
  ASSERT_EQ(r["count"], 4) << r.dump();
  EXPECT_EQ(texts(r["items"]), (std::vector<std::string>{"earlier", R"({"rich":[1]})", "tie", "we ship friday"}));
  // A prompt item gives its project's last element, its time as RFC 3339 and as fractional
  // seconds, and type "trace".
  EXPECT_EQ(core::toJSON(r["items"][0]), core::toJSON(core::jsonMap({{"project", "docs"},
                                                                      {"text", "earlier"},
                                                                      {"ts", rfcMs(ms - 60000)},
                                                                      {"tsUnix", (ms - 60000) / 1000.0},
                                                                      {"type", "trace"}})));
  EXPECT_EQ(r["items"][1]["project"], "");
  EXPECT_EQ(get(p, "/timeline?since=4h")["count"], 5);

  // 600 prompts in the window (the transcript is the newest item).
  history.clear();
  // Prompt i is (600 - i) seconds before the transcript, which adds up to 601 items. Keeping the
  // newest 500 drops p0 to p100, so p101 comes first and the transcript comes last.
  for (int i = 0; i < 600; ++i) history += historyLine("p" + std::to_string(i), ms - 1000 * (600 - i), "/w", "s");
  writeFile(p.home() + "/.claude/history.jsonl", history);
  r = get(p, "/timeline?since=1h");
  ASSERT_EQ(r["count"], 500);
  EXPECT_EQ(r["items"][0]["text"], "p101");
  EXPECT_EQ(r["items"][499]["text"], "we ship friday");
}
