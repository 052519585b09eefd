// "/agents/config", "/agents/launch" and "/launch" of the built program, with
// a stand-in terminal first on a PATH of its own that records its arguments
// and runs what it was given, and a stand-in assistant that records where it
// started.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/json.h"
#include "platform/process.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"

namespace fs = std::filesystem;
using core::Json;
using testsupport::FakeHub;
using testsupport::json;
using testsupport::Program;
using testsupport::ProgramOptions;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Waits until the file has `lines` lines; returns its text.
std::string waitLines(const std::string& path, size_t lines) {
  for (int i = 0; i < 500; ++i) {
    std::string text = readFile(path);
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return readFile(path);
}

struct LauncherTest : ::testing::Test {
  FakeHub hub;
  TempDir bin;    // the program's whole PATH
  TempDir files;  // what the stand-ins record
  std::unique_ptr<Program> program;

  void tool(const std::string& name, const std::string& body) {
    writeFile(bin / name, "#!/bin/bash\n" + body);
    fs::permissions(bin / name, fs::perms(0755));
  }
  // The terminal records each argument in brackets, one per line, then runs
  // what follows "-e" with no input (so the shell left open ends at once).
  void terminal(const std::string& name) {
    tool(name, "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> " + (files / "terminal.log") +
                   "; done\nwhile [ $# -gt 0 ] && [ \"$1\" != -e ]; do shift; done\n"
                   "[ $# -gt 0 ] && shift && \"$@\" </dev/null >/dev/null 2>&1\nexit 0\n");
  }
  Program& start() {
    for (const char* real : {"bash", "sh", "git", "tar", "env", "cat"})
      if (auto path = platform::lookPath(real); !path.empty() && !fs::exists(bin / real)) fs::create_symlink(path, bin / real);
    tool("claude", "printf '%s|%s\\n' \"$PWD\" \"$*\" >> " + (files / "claude.log") + "\n");
    program = std::make_unique<Program>(hub.url(), ProgramOptions{.env = {{"PATH", bin.path}}, .standinsFirstOnPath = false});
    return *program;
  }
  std::string agentsFile() { return program->store() + "/agents.json"; }
};

}  // namespace

// Created with five agents from repository discovery, then served as the
// user left it.
TEST_F(LauncherTest, ConfigDefaultThenTheUsersEdit) {
  Program& p = start();
  fs::create_directories(p.home() + "/code/morva-ltd/docs");
  fs::create_directories(p.home() + "/projects/morva-ltd/docs");
  ASSERT_FALSE(fs::exists(agentsFile()));
  httplib::Client c("127.0.0.1", p.port());
  auto res = c.Get("/agents/config");  // no token needed
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(readFile(agentsFile()), res->body);
  EXPECT_EQ(fs::status(agentsFile()).permissions() & fs::perms::all, fs::perms(0644));
  const std::string game = p.home() + "/morva-ltd/duskmere", docs = p.home() + "/code/morva-ltd/docs";
  EXPECT_TRUE(p.waitOut("Repos:    duskmere=" + game + "  docs=" + docs + "\n"));
  Json cfg = json(res->body);
  ASSERT_EQ(cfg["agents"].size(), 5u);
  EXPECT_EQ(cfg["agents"][3]["repo"], docs);
  EXPECT_EQ(cfg["agents"][0]["repo"], game);

  const std::string edited = "{ \"agents\": [ {\"name\": \"Mine\", \"repo\": \"/x\", \"mode\": \"fresh\"} ] } \n";
  writeFile(agentsFile(), edited);
  for (const char* method : {"GET", "POST"}) {
    auto again = std::string(method) == "GET" ? c.Get("/agents/config") : c.Post("/agents/config", "", "text/plain");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, edited) << method;
  }
  EXPECT_EQ(readFile(agentsFile()), edited);
}

// A file that is there but cannot be read is the user's: it is not replaced.
TEST_F(LauncherTest, UnreadableConfigIsNotReplaced) {
  Program& p = start();
  fs::create_directories(agentsFile());
  writeFile(agentsFile() + "/keep", "mine");
  auto res = p.get("/agents/config", false);
  ASSERT_TRUE(res);
  EXPECT_EQ(json(res->body)["agents"].size(), 5u);
  EXPECT_EQ(readFile(agentsFile() + "/keep"), "mine");
  EXPECT_EQ(p.post("/agents/launch", R"({"agent":"Gameplay"})")->body, "{\"error\":\"no agents.json\"}\n");
}

// The terminal gets the title and a bash text that starts the assistant in
// the agent's folder, quotes and all; the assistant really starts there.
TEST_F(LauncherTest, LaunchOpensTheTerminalInTheRepository) {
  terminal("x-terminal-emulator");
  Program& p = start();
  const std::string repo = files / "it's $(odd) \"repo\"";
  fs::create_directories(repo);
  Json cfg = Json::object();
  cfg["agents"] = Json::array({core::jsonMap({{"name", "Docs"}, {"repo", "/nowhere"}, {"mode", "continue"}}),
                               core::jsonMap({{"name", "Odd one"}, {"repo", repo}, {"mode", "continue"}, {"icon", 3}}),
                               core::jsonMap({{"name", "Fresh"}, {"repo", repo}, {"mode", "fresh"}}),
                               core::jsonMap({{"name", "Odd one"}, {"repo", "/second"}}),
                               core::jsonMap({{"name", "Empty"}, {"repo", ""}})});
  writeFile(agentsFile(), core::toJSON(cfg));

  auto res = p.post("/agents/launch", R"({"agent":"Odd one"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, core::toJSON(core::jsonMap({{"agent", "Odd one"}, {"ok", true}, {"repo", repo}})) + "\n");
  EXPECT_EQ(waitLines(files / "claude.log", 1), repo + "|--continue\n");
  EXPECT_EQ(readFile(files / "terminal.log"),
            "[-T]\n[Odd one]\n[-e]\n[bash]\n[-c]\n[cd -- '" + files.path +
                "/it'\\''s $(odd) \"repo\"' && claude --continue; exec bash]\n");
  EXPECT_TRUE(p.waitOut("[agents] launched Odd one in " + repo + " (mode=continue)\n"));

  ASSERT_TRUE(p.post("/agents/launch", R"({"agent":"Fresh"})"));
  EXPECT_EQ(waitLines(files / "claude.log", 2), repo + "|--continue\n" + repo + "|\n");

  for (const char* body : {R"({"agent":"Empty"})", R"({"agent":"odd one"})", R"({"agent":5})", "not json", ""})
    EXPECT_EQ(p.post("/agents/launch", body)->body, "{\"error\":\"agent not found\"}\n") << body;
  auto get = p.get("/agents/launch");
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "POST only\n");
  EXPECT_EQ(p.post("/agents/launch", R"({"agent":"Docs"})", false)->status, 401);
}

// Without the system's terminal choice, xterm opens the tab.
TEST_F(LauncherTest, LaunchFallsBackToXterm) {
  terminal("xterm");
  Program& p = start();
  writeFile(agentsFile(), R"({"agents":[{"name":"Docs","repo":")" + files.path + R"(","mode":"continue"}]})");
  EXPECT_EQ(json(p.post("/agents/launch", R"({"agent":"Docs"})")->body)["ok"], true);
  EXPECT_EQ(waitLines(files / "claude.log", 1), files.path + "|--continue\n");
}

// The launch bar: known commands start, others are refused.
TEST_F(LauncherTest, LaunchBar) {
  terminal("x-terminal-emulator");
  Program& p = start();
  auto res = p.post("/launch?cmd=ssh-kiln", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"cmd\":\"ssh-kiln\",\"ok\":true}\n");
  EXPECT_EQ(waitLines(files / "terminal.log", 6), "[-T]\n[ssh kiln]\n[-e]\n[bash]\n[-c]\n[ssh 'kiln'; exec bash]\n");

  EXPECT_EQ(p.post("/launch?cmd=Terminal", "")->body, "{\"error\":\"unknown command\",\"ok\":false}\n");
  EXPECT_EQ(p.post("/launch", "")->body, "{\"error\":\"unknown command\",\"ok\":false}\n");
  EXPECT_EQ(p.post("/launch?cmd=cursor", "")->body,
            "{\"error\":\"exec: \\\"cursor\\\": executable file not found in $PATH\",\"ok\":false}\n");
  auto get = p.get("/launch?cmd=terminal");
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "POST only\n");
  EXPECT_EQ(p.post("/launch?cmd=terminal", "", false)->status, 401);
}
