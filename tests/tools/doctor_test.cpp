/*
 * Unit tests of the doctor's pure helpers, run without the program, a hub or any network. They
 * cover which hosts lines count as stale and how removal keeps the rest byte for byte, how ages
 * and first lines are turned into row text, how the system configuration is parsed and where it is
 * looked for, and the built-in repository table. They also check the exact Windows command lines
 * the repair helpers build for elevated hosts cleanup, installing ffmpeg and flushing DNS.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/repairs.h"
#include "tools/doctor.h"
#include "tools/doctor_config.h"

namespace {

// A stale line needs leading 100, four numeric parts and a host name after whitespace; leading
// spaces or tabs and a trailing CR are allowed, while a bare address, a comment or a first part
// such as 1100 is not stale.
TEST(HostsFile, StaleLines) {
  struct Case {
    const char* line;
    bool stale;
  } cases[] = {
      {"100.64.0.7 laptop", true},      {"   100.64.0.7 laptop", true},  {"\t100.100.1.2\tbox.ts.net", true},
      {"100.64.0.7 laptop\r", true},    {"100.64.0.7", false},            {"100.64.0.7   ", false},
      {"#100.64.0.7 laptop", false},    {"10.64.0.7 laptop", false},      {"100.64.0 laptop", false},
      {"100.64.0.7.8 laptop", false},   {"1100.64.0.7 laptop", false},    {"100.a.0.7 laptop", false},
  };
  for (const auto& c : cases) {
    auto entries = tools::staleHostsEntries(c.line);
    EXPECT_EQ(!entries.empty(), c.stale) << c.line;
  }
}

TEST(HostsFile, RemovalKeepsOtherLinesByteForByte) {
  std::string in = "127.0.0.1 localhost\r\n  100.64.0.7 a\r\n# 100.64.0.8 b\r\n100.1.2.3\tc\r\n::1 x\r\n";
  auto [out, removed] = tools::removeStaleHostsLines(in);
  // The two removed lines are the indented 100.64 line and the tab-separated 100.1 line; the
  // comment keeps its address, and every kept line keeps its CRLF.
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(out, "127.0.0.1 localhost\r\n# 100.64.0.8 b\r\n::1 x\r\n");
  // With nothing stale the text comes back unchanged and the count is 0.
  auto [same, none] = tools::removeStaleHostsLines("127.0.0.1 localhost\n");
  EXPECT_EQ(none, 0);
  EXPECT_EQ(same, "127.0.0.1 localhost\n");
}

TEST(Doctor, AgeText) {
  struct Case {
    long long secs;
    const char* text;
  } cases[] = {{0, "0s"}, {45, "45s"}, {252, "4m12s"}, {300, "5m0s"}, {3605, "1h0m5s"}, {90061, "25h1m1s"}, {-5, "-5s"}};
  for (const auto& c : cases) EXPECT_EQ(tools::formatAge(c.secs), c.text);
}

TEST(Doctor, FirstLineCutAt80BytesOnACharacterBoundary) {
  // Leading empty lines and surrounding spaces are dropped before the first line is taken.
  EXPECT_EQ(tools::firstLine80("\n  v1.2.3  \nmore\n"), "v1.2.3");
  EXPECT_EQ(tools::firstLine80(std::string(100, 'a') + "\nb"), std::string(80, 'a'));
  // "é" is two bytes; the 80th byte would split one.
  std::string accented = std::string(79, 'a') + "\xC3\xA9" + "zz";
  // The cut moves back before the two-byte character, leaving 79 bytes instead of splitting it.
  EXPECT_EQ(tools::firstLine80(accented), std::string(79, 'a'));
}

TEST(SystemConfig, ParsesKnownFieldsAndRefusesWrongTypes) {
  // Unknown keys such as extra are ignored, and a machine whose value is null still gets an entry.
  auto cfg = tools::parseSystemConfig(R"({
    "ports": {"hub": {"port": 8080, "range": [9000, 9010], "repo": "bot", "config": "bot.toml"}},
    "instances": {"hub": {"url": "https://hub", "type": "service", "runs": ["bot"]}},
    "machines": {"forge": {"user": "ilka", "os": "windows", "repos": ["duskmere", "art"]}, "kiln": null},
    "ci": {"main": {"type": "gitea", "runner": "vault", "repos": "duskmere"}},
    "extra": 1
  })");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->Machines["forge"].Repos, (std::vector<std::string>{"duskmere", "art"}));
  EXPECT_EQ(cfg->Ports["hub"].Range, (std::vector<long long>{9000, 9010}));
  EXPECT_EQ(cfg->CI["main"].Repos, "duskmere");
  EXPECT_TRUE(cfg->Machines.count("kiln"));

  // Each of these is refused: repos as a string, machines as an array, a port given as text, a
  // range of three numbers, a top-level array and text that is not JSON.
  for (const char* bad : {R"({"machines": {"forge": {"repos": "duskmere"}}})", R"({"machines": []})",
                          R"({"ports": {"hub": {"port": "80"}}})", R"({"ports": {"hub": {"range": [1, 2, 3]}}})",
                          R"([1])", "not json"}) {
    EXPECT_FALSE(tools::parseSystemConfig(bad)) << bad;
  }
}

TEST(SystemConfig, LocalPlacesInOrder) {
  // The first place is found by going up three levels from the program file and is left
  // unnormalized; the two home places follow.
  auto c = tools::systemConfigCandidates("/opt/team/bin/tool", "/home/u");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (std::filesystem::path("/opt/team/bin/tool") / ".." / ".." / ".." / "docs" / "system" / "env.system.json").string());
  EXPECT_EQ(c[1], (std::filesystem::path("/home/u") / "morva-ltd" / "docs" / "system" / "env.system.json").string());
  EXPECT_EQ(c[2], (std::filesystem::path("/home/u") / "Documents" / "morva-ltd" / "docs" / "system" / "env.system.json").string());
}

TEST(SystemConfig, BuiltInTable) {
  // A machine not in the table gets the default three; anvil's list leaves out bot.
  EXPECT_EQ(tools::builtinExpectedRepos("somewhere-else"), (std::vector<std::string>{"duskmere", "bot", "docs"}));
  EXPECT_EQ(tools::builtinExpectedRepos("anvil"), (std::vector<std::string>{"duskmere", "docs"}));
}

TEST(Repairs, WindowsCommandLines) {
  auto args = platform::elevatedHostsCleanupArgs("C:\\Windows\\System32\\drivers\\etc\\hosts");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "powershell");
  EXPECT_EQ(args[1], "-Command");
  // The inner command sits in single quotes with its own quotes doubled, and -Wait keeps the call
  // open until the elevated process ends.
  EXPECT_EQ(args[2],
            "Start-Process powershell -Verb RunAs -ArgumentList '-Command',"
            "'$l = Get-Content ''C:\\Windows\\System32\\drivers\\etc\\hosts'' | Where-Object { $_ -notmatch "
            "''^\\s*100\\.\\d+\\.\\d+\\.\\d+\\s'' }; Set-Content -Path ''C:\\Windows\\System32\\drivers\\etc\\hosts'' "
            "-Value $l -Encoding ASCII -Force' -Wait");
  EXPECT_EQ(platform::wingetFFmpegArgs(),
            (std::vector<std::string>{"winget", "install", "--id", "Gyan.FFmpeg", "--silent",
                                      "--accept-package-agreements", "--accept-source-agreements"}));
  EXPECT_EQ(platform::ipconfigFlushArgs(), (std::vector<std::string>{"ipconfig", "/flushdns"}));
}

}  // namespace
