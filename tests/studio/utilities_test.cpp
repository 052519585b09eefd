// The studio's page, token endpoints, polling endpoints, pasted images, the
// open action and the tool runner of the built program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/studio/team.h"
#include "tests/support/fake_hub.h"
#include "tests/support/process_table.h"
#include "tests/support/program.h"

using namespace testsupport;
using namespace studiotest;
namespace fs = std::filesystem;

namespace {

// 40 characters ending in a distinct four, so the masked form is exactly 36 stars followed by
// "WXYZ".
const std::string kToken40 = "0123456789abcdef0123456789abcdef0123WXYZ";

void expectReply(const httplib::Result& res, int status, const std::string& want) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status) << res->body;
  EXPECT_EQ(res->body, want + "\n");
}

// The runner answers 200 even when the command fails, so the result is the "output" field, or ""
// when it is missing. An empty repo is sent as "".
std::string exec(Program& p, const std::string& tool, const std::string& command, const std::string& repo = "duskmere") {
  core::Json req = core::jsonMap({{"command", command}, {"repo", repo}, {"tool", tool}});
  auto res = p.post("/api/ide/exec", core::toJSON(req));
  EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
  return core::jsonString(json(body(res)), "output");
}

std::string startSession(Program& p) {
  auto v = json(body(p.post("/sessions/start", R"({"category":"working"})")));
  return core::jsonString(v, "session_id");
}

// One part with the boundary "b0undary", which callers must repeat in Content-Type. A filename
// turns the part into an image/png file, and an empty one makes it a plain field.
std::string form(const std::string& field, const std::string& filename, const std::string& data) {
  std::string out = "--b0undary\r\nContent-Disposition: form-data; name=\"" + field + "\"";
  if (!filename.empty()) out += "; filename=\"" + filename + "\"\r\nContent-Type: image/png";
  return out + "\r\n\r\n" + data + "\r\n--b0undary--\r\n";
}

}  // namespace

TEST(StudioPage, FillsTheSessionTokenAndWhetherAGitTokenExists) {
  FakeHub hub;
  // A fresh program per pass shows the has-token flag following MORVA_TOKEN in the environment.
  for (bool withToken : {false, true}) {
    ProgramOptions opts;
    if (withToken) opts.env["MORVA_TOKEN"] = kToken40;
    Program p(hub.url(), opts);
    // The page itself is served without the session token, and it carries that token for its
    // scripts.
    auto res = p.get("/ide", false);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_NE(res->body.find("window.__MORVA_TOKEN = \"" + p.token() + "\";"), std::string::npos);
    EXPECT_NE(res->body.find(std::string("window.__HAS_GITEA_TOKEN = ") + (withToken ? "true;" : "false;")),
              std::string::npos);
    // No marker may survive filling.
    EXPECT_EQ(res->body.find("PLACEHOLDER"), std::string::npos);
    EXPECT_EQ(res->body.find("__HAS_GITEA_TOKEN__"), std::string::npos);
  }
}

TEST(StudioToken, SetupKeepsOtherKeysReplacesTheTokenAndNeverShowsIt) {
  FakeHub hub;
  Program p(hub.url());
  const std::string config = p.home() + "/.config/morva-team-tool/config.json";
  // Without a token the reply points to the hub's token settings page.
  expectReply(p.get("/api/ide/token"), 200,
              R"({"configured":false,"setup_url":")" + hub.url() + R"(/user/settings/applications"})");
  expectReply(p.get("/api/ide/token", false), 401, "unauthorized");
  // An empty string, a missing key, a body that is not JSON and a non-string all give the same
  // refusal, and no config file is created.
  for (const char* bad : {R"({"token":""})", "{}", "not json", R"({"token":5})"})
    expectReply(p.post("/api/ide/token", bad), 200, R"({"error":"missing token","ok":false})");
  EXPECT_FALSE(fs::exists(config));

  // A file that is not a JSON object is not overwritten.
  put(config, "[1,2]");
  auto refused = json(body(p.post("/api/ide/token", R"({"token":")" + kToken40 + R"("})")));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(core::jsonString(refused, "error").find("not a JSON object"), std::string::npos) << refused;
  EXPECT_EQ(readFile(config), "[1,2]");

  // Keys already in the file are kept beside the new token.
  put(config, R"({"user_name":"ilka","theme":"dark"})");
  expectReply(p.post("/api/ide/token", R"({"token":")" + kToken40 + R"("})"), 200, R"({"ok":true})");
  auto saved = json(readFile(config));
  EXPECT_EQ(saved["user_name"], "ilka");
  EXPECT_EQ(saved["theme"], "dark");
  EXPECT_EQ(saved["gitea_token"], kToken40);
  // The file holding the token is readable by its owner only.
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_NE(readFile(config).find("\n  \""), std::string::npos) << "two-space indentation";

  expectReply(p.get("/api/ide/token"), 200,
              R"({"configured":true,"setup_url":")" + hub.url() + R"(/user/settings/applications"})");
  // The /health flag checked here turns true once a token is stored.
  EXPECT_NE(body(p.get("/health")).find("\"elevenlabs_enabled\":true"), std::string::npos);
  // The relays use the new token at once.
  hub.reply("/api/v1/agent/name", 200, R"({"name":"n"})");
  p.post("/api/ide/agent/name", "{}");
  // Relays send the stored token as "token <value>" in Authorization.
  EXPECT_EQ(hub.waitFor("/api/v1/agent/name").at(0).header("Authorization"), "token " + kToken40);

  auto debug = p.get("/api/ide/token-debug");
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->body.find(kToken40), std::string::npos);
  auto d = json(debug->body);
  // The debug view shows the token only masked.
  EXPECT_EQ(d["giteaToken_result"], std::string(36, '*') + "WXYZ");
  EXPECT_EQ(d["LOCALAPPDATA"], "") << "not set on this system";
  EXPECT_EQ(d["UserHomeDir"], p.home());
  EXPECT_EQ(core::toJSON(d["morva-team-tool"]),
            R"({"exists":true,"path":")" + config + R"(","token_key":"gitea_token"})");
  // An absent config reports exists false and an empty token_key.
  EXPECT_EQ(core::toJSON(d["morva-cli"]), R"({"exists":false,"path":")" + p.home() +
                                              R"(/.config/morva-cli/config.json","token_key":""})");
  // Whatever was printed, the token never was.
  EXPECT_EQ(p.out().find(kToken40), std::string::npos);
  EXPECT_EQ(p.err().find(kToken40), std::string::npos);
}

TEST(StudioToken, AMalformedTokenIsRefusedAndChangesNothing) {
  FakeHub hub;
  Program p(hub.url());
  const std::string config = p.home() + "/.config/morva-team-tool/config.json";
  // Accepted tokens are 8 to 512 printable ASCII characters with no whitespace.
  const std::string refusal =
      R"({"error":"not a token: a token is 8 to 512 letters, digits or punctuation marks, without spaces; )"
      R"(copy it again from the token settings page","ok":false})";
  struct Case { const char* what; std::string token; };
  const Case refused[] = {
      {"seven characters", "abc1234"},
      {"513 characters", std::string(513, 'a')},
      {"a space inside", "gitea token 0123456789"},
      {"a line break", "0123456789abcdef\n"},
      {"a tab", "\t0123456789abcdef"},
      {"a control character", "0123456789\x01" "abcdef"},
      {"DEL", "0123456789abcdef\x7f"},
      {"not ASCII", "t\xC3\xB6ken0123456789"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    expectReply(p.post("/api/ide/token", core::toJSON(core::jsonMap({{"token", c.token}}))), 200, refusal);
    // Each refusal happens before anything is written.
    EXPECT_FALSE(fs::exists(config)) << c.what;
  }
  EXPECT_NE(body(p.get("/health")).find("\"elevenlabs_enabled\":false"), std::string::npos);

  // The limits themselves are tokens, punctuation included.
  for (const std::string& good : {std::string("a!\\\"#~{}8"), std::string(512, 'z')}) {
    std::string text = core::toJSON(core::jsonMap({{"token", good}}));
    expectReply(p.post("/api/ide/token", text), 200, R"({"ok":true})");
    EXPECT_EQ(core::jsonString(json(readFile(config)), "gitea_token"), good);
  }
  EXPECT_NE(body(p.get("/health")).find("\"elevenlabs_enabled\":true"), std::string::npos);
}

TEST(StudioPolling, TranscriptsSinceAnIdAndTheLastThreeScreenshots) {
  FakeHub hub;
  Program p(hub.url(), {.env = {{"FAKE_FFMPEG_HOLD", "1"}}});
  // With no session, both lists are null.
  expectReply(p.get("/api/ide/transcripts"), 200, R"({"transcripts":null})");
  expectReply(p.get("/api/ide/screenshots"), 200, R"({"screenshots":null})");
  const std::string session = startSession(p);
  ASSERT_FALSE(session.empty());
  // Seven utterances are sent, the last as a draft.
  for (int id = 1; id <= 7; ++id) {
    std::string state = id == 7 ? "draft" : "final";
    p.post("/transcribe/text", core::strf(R"({"utterance_id":%d,"text":"line %d","state":"%s","lang":"en","engine":"e"})",
                                          id, id, state.c_str()));
  }
  // since=5 returns the ids above 5 in order, drafts included.
  expectReply(p.get("/api/ide/transcripts?since=5"), 200,
              R"({"transcripts":[{"id":6,"text":"line 6","state":"final","engine":"e","lang":"en"},)"
              R"({"id":7,"text":"line 7","state":"draft","engine":"e","lang":"en"}]})");
  // A since that is not a number sets no lower bound, so all seven come back.
  EXPECT_EQ(json(body(p.get("/api/ide/transcripts?since=x")))["transcripts"].size(), 7u);
  // Nothing is newer than the last id.
  expectReply(p.get("/api/ide/transcripts?since=7"), 200, R"({"transcripts":null})");

  const std::string folder = p.store() + "/chunks/" + session + "/screenshots";
  expectReply(p.get("/api/ide/screenshots"), 200, R"({"screenshots":null})");  // no folder yet
  fs::create_directories(folder);
  // An hour back, so the set modification times lie in the past.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 10; ++i) {
    std::string path = folder + core::strf("/1200%02d-full-c%04d.png", i, i);
    put(path, "png");
    fs::last_write_time(path, base + std::chrono::seconds(i));
  }
  // A .txt file is left out, but ".PNG" counts, so the extension check ignores case. At base + 20
  // s that file is the newest.
  put(folder + "/zz-notes.txt", "not a picture");
  put(folder + "/zz-upper.PNG", "png");
  fs::last_write_time(folder + "/zz-upper.PNG", base + std::chrono::seconds(20));
  // Converts a file time to Unix milliseconds, the unit of the reply's timestamp.
  auto ms = [&](int seconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::file_clock::to_sys(base + std::chrono::seconds(seconds)).time_since_epoch())
        .count();
  };
  auto row = [&](const std::string& name, int seconds) {
    const std::string path = folder + "/" + name;
    std::string escaped;
    for (char c : path) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
    return core::strf(R"({"name":"%s","path":"%s","timestamp":%lld,"url":"/screenshots/file?path=%s"})", name.c_str(),
                      path.c_str(), static_cast<long long>(ms(seconds)), escaped.c_str());
  };
  // The three newest by modification time come back, oldest first.
  expectReply(p.get("/api/ide/screenshots"), 200,
              "{\"screenshots\":[" + row("120008-full-c0008.png", 8) + "," + row("120009-full-c0009.png", 9) + "," +
                  row("zz-upper.PNG", 20) + "]}");
  // since=ms(8) keeps only strictly newer shots: 9 and the upper-case one.
  expectReply(p.get("/api/ide/screenshots?since=" + std::to_string(ms(8))), 200,
              "{\"screenshots\":[" + row("120009-full-c0009.png", 9) + "," + row("zz-upper.PNG", 20) + "]}");
}

TEST(StudioPaste, StoresTheImageUnderThePasteFolder) {
  FakeHub hub;
  Program p(hub.url());
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, '\0') + "end";
  // The image goes in the "image" field of a multipart body.
  auto res = p.post("/api/ide/paste-image", form("image", "clip.png", bytes), true, "multipart/form-data; boundary=b0undary");
  ASSERT_TRUE(res);
  auto v = json(res->body);
  EXPECT_EQ(v["ok"], true) << res->body;
  const std::string path = core::jsonString(v, "path");
  // It is stored under the store's paste folder, as "paste-…", byte for byte including the NULs.
  EXPECT_EQ(fs::path(path).parent_path().string(), p.store() + "/paste");
  EXPECT_TRUE(core::startsWith(fs::path(path).filename().string(), "paste-")) << path;
  EXPECT_EQ(readFile(path), bytes);
  // The URL carries the stored absolute path with "/" escaped.
  EXPECT_EQ(core::jsonString(v, "url").rfind("/screenshots/file?path=%2F", 0), 0u) << v;
  EXPECT_EQ(std::distance(fs::directory_iterator(p.store() + "/paste"), fs::directory_iterator()), 1);

  expectReply(p.post("/api/ide/paste-image", form("file", "clip.png", bytes), true, "multipart/form-data; boundary=b0undary"),
              200, R"({"error":"http: no such file"})");
  expectReply(p.post("/api/ide/paste-image", "{}"), 200, R"({"error":"request Content-Type isn't multipart/form-data"})");
  expectReply(p.get("/api/ide/paste-image"), 405, "POST only");
  EXPECT_EQ(std::distance(fs::directory_iterator(p.store() + "/paste"), fs::directory_iterator()), 1);
}

TEST(StudioOpen, HandsTheFullPathToTheDesktop) {
  FakeHub hub;
  TempDir logs;
  Program p(hub.url(), {.env = {{"FAKE_OPEN_LOG", logs / "open.log"}}});
  Team t(p.home());
  expectReply(p.get("/api/ide/open?path=docs/notes.md"), 200,
              R"({"ok":true,"path":")" + t.repo() + R"(/docs/notes.md"})");
  // Waits up to 100 × 50 ms = 5 s, since the opener may write its log after the reply is sent.
  for (int i = 0; i < 100 && !fs::exists(logs / "open.log"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readFile(logs / "open.log"), t.repo() + "/docs/notes.md\n");
}

// When the desktop cannot start a program for the file, the reply says why
// instead of claiming success.
TEST(StudioOpen, AnswersWhyTheDesktopCouldNotOpenTheFile) {
  FakeHub hub;
  TempDir empty;
  struct Case {
    std::string name;
    ProgramOptions opts;
    std::string reason;
  };
  const Case cases[] = {
      {"opener fails", {.env = {{"FAKE_OPEN_EXIT", "3"}}}, "xdg-open: no program is available to open it"},
      {"opener ends with another status", {.env = {{"FAKE_OPEN_EXIT", "9"}}}, "xdg-open exited with status 9"},
      {"no opener on the PATH",
       {.env = {{"PATH", empty.path}}, .standinsFirstOnPath = false},
       R"(exec: \"xdg-open\": executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(hub.url(), c.opts);
    // Each case gets a fresh program and team.
    Team t(p.home());
    expectReply(p.get("/api/ide/open?path=docs/notes.md"), 200,
                R"({"error":"open )" + t.repo() + "/docs/notes.md: " + c.reason + R"("})");
  }
}

TEST(StudioExec, BashReadWriteAndTheOutputLimit) {
  FakeHub hub;
  Program p(hub.url());
  Team t(p.home());
  const std::string r = t.repo();
  // The command runs in the repository. Standard output and standard error are joined, then a
  // blank line and the exit status follow.
  EXPECT_EQ(exec(p, "bash", "pwd; echo oops >&2; exit 3"), r + "\noops\n\nError: exit status 3");
  // The limit applies to the whole reply, so the exit-status line falls beyond 10000 characters
  // and is cut off.
  const std::string big = exec(p, "bash", "head -c 20000 /dev/zero | tr '\\0' 'a'; exit 1");
  EXPECT_EQ(big, std::string(10000, 'a') + "\n...(truncated)");
  EXPECT_EQ(exec(p, "bash", "head -c 10000 /dev/zero | tr '\\0' 'b'"), std::string(10000, 'b'));

  // Only the first "|||" separates path from content, and missing folders are created.
  EXPECT_EQ(exec(p, "write", "notes/a.md|||x|||y"), "Written: notes/a.md");
  EXPECT_EQ(readFile(r + "/notes/a.md"), "x|||y");
  EXPECT_EQ(exec(p, "read", "notes/a.md"), "x|||y");
  EXPECT_EQ(exec(p, "write", "notes/b.md"), "Error: format is path|||content");
  EXPECT_EQ(exec(p, "read", "notes/missing.md"), "Error: open " + r + "/notes/missing.md: no such file or directory");
  put(r + "/big.txt", std::string(12000, 'c'));
  EXPECT_EQ(exec(p, "read", "big.txt"), std::string(10000, 'c') + "\n...(truncated)");
  // An unknown tool runs nothing, and the file remains.
  EXPECT_EQ(exec(p, "delete", "notes/a.md"), "Unknown tool: delete");
  EXPECT_TRUE(fs::exists(r + "/notes/a.md"));

  // Without a repository the runner works in "docs".
  fs::create_directories(t.repo("docs"));
  // An empty repository name means the "docs" folder.
  EXPECT_EQ(exec(p, "bash", "pwd", ""), t.repo("docs") + "\n");
  // An unknown repository makes chdir fail before the command runs, so the output is empty.
  EXPECT_EQ(exec(p, "bash", "pwd", "nowhere"),
            "\nError: chdir " + t.repo("nowhere") + ": no such file or directory");

  auto res = p.get("/api/ide/exec");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(p.post("/api/ide/exec", "{}", false)->status, 401);
}

// Commands without an end of their own: one that writes without end is
// stopped once its output passes the limit, one that never ends at the time
// limit (lowered here to 2 seconds), each together with what it started in
// the background. The request answers, and the process table holds none of
// them afterwards.
TEST(StudioExec, RunawayCommandsAreStoppedWithEverythingTheyStarted) {
  FakeHub hub;
  // The time limit is lowered to 2 seconds, so the sleeping cases end quickly.
  Program p(hub.url(), {.env = {{"MORVA_COMMAND_TIME_LIMIT", "2"}}});
  Team t(p.home());
  // Random digits make these processes' command lines unique, so noProcessLeftWith finds only this
  // test's processes.
  const std::string tag = randomDigits();
  const std::string yes = "yes runaway-" + tag, sleep = "sleep 1000." + tag;
  std::string flood;
  while (flood.size() < 10000) flood += "runaway-" + tag + "\n";
  flood = flood.substr(0, 10000) + "\n...(truncated)";
  // Output produced before the stop is kept, followed by a blank line and the stop notice.
  const std::string stopped = "started\n\n[stopped after 2 s]";
  const struct {
    std::string command, reply;
  } cases[] = {
      {yes, flood},
      {sleep + " & " + yes, flood},
      {"echo started; " + sleep, stopped},
      {sleep + " & echo started; " + sleep, stopped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exec(p, "bash", c.command), c.reply) << c.command;
    // Processes started in the background are gone too, not just the foreground command.
    EXPECT_TRUE(noProcessLeftWith(tag)) << c.command << ": left running";
  }
}
