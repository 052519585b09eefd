// The agent launcher's command lines on both platforms, the team folder
// candidates and the default configuration.
#include <gtest/gtest.h>

#include "core/json.h"
#include "tools/agents.h"

TEST(AgentLauncher, WindowsCommandLines) {
  // Each '/' becomes '\\'; the apostrophe is left as it is here.
  const std::string folder = tools::windowsFolder("C:/Users/o'neil/morva-ltd/duskmere");
  EXPECT_EQ(folder, "C:\\Users\\o'neil\\morva-ltd\\duskmere");
  // The folder and the command each travel as a single argument, so nothing in them is quoted.
  EXPECT_EQ(tools::windowsTerminalArgs("Gameplay", folder, "claude --continue"),
            (std::vector<std::string>{"wt", "-w", "0", "new-tab", "--title", "Gameplay", "--startingDirectory", folder,
                                      "powershell", "-NoExit", "-Command", "claude --continue"}));
  // Inside PowerShell single quotes an apostrophe is written twice, so o'neil becomes o''neil, and
  // the command follows after "; ".
  EXPECT_EQ(tools::powershellWindowArgs(folder, "claude"),
            (std::vector<std::string>{"powershell", "-NoExit", "-Command",
                                      "cd 'C:\\Users\\o''neil\\morva-ltd\\duskmere'; claude"}));
  EXPECT_EQ(tools::assistantCommand("continue"), "claude --continue");
  EXPECT_EQ(tools::assistantCommand("fresh"), "claude");
  // Modes are compared with case: only the exact "continue" adds --continue.
  EXPECT_EQ(tools::assistantCommand("Continue"), "claude");

  using V = std::vector<std::string>;
  EXPECT_EQ(tools::windowsLaunchCommand("vt"), (V{"cmd", "/c", "start", "powershell", "-NoExit", "-Command", "vt"}));
  EXPECT_EQ(tools::windowsLaunchCommand("vantorell"),
            (V{"cmd", "/c", "start", "powershell", "-NoExit", "-Command", "vantorell"}));
  // The IDE is started on the current folder.
  EXPECT_EQ(tools::windowsLaunchCommand("cursor"), (V{"cmd", "/c", "start", "cursor", "."}));
  EXPECT_EQ(tools::windowsLaunchCommand("terminal"), (V{"cmd", "/c", "start", "powershell"}));
  for (const auto& m : tools::teamMachines())
    EXPECT_EQ(tools::windowsLaunchCommand("ssh-" + m),
              (V{"cmd", "/c", "start", "powershell", "-NoExit", "-Command", "ssh " + m}));
  // Names must match exactly, so a different case, a trailing space, "ssh-" with no machine, and a
  // machine not in teamMachines are each refused.
  for (const char* unknown : {"Terminal", "", "ssh-", "ssh-elsewhere", "vt "})
    EXPECT_FALSE(tools::windowsLaunchCommand(unknown)) << unknown;
  EXPECT_EQ(tools::teamMachines().size(), 3u);
}

TEST(AgentLauncher, DriveRootsOnlyOnWindows) {
  EXPECT_EQ(tools::teamFolderCandidates("/h", false),
            (std::vector<std::string>{"/h/morva-ltd", "/h/code/morva-ltd", "/h/repos/morva-ltd", "/h/projects/morva-ltd"}));
  auto win = tools::teamFolderCandidates("C:\\Users\\a", true);
  // On Windows the four home candidates come first, followed by drive roots; index 4 holds C: and
  // index 6 holds E:.
  ASSERT_EQ(win.size(), 7u);
  EXPECT_EQ(win[4], "C:\\morva-ltd");
  EXPECT_EQ(win[6], "E:\\morva-ltd");
}

// Paths with backslashes and quotes come out as proper JSON strings.
TEST(AgentLauncher, DefaultConfigDecodesWithAnyPath) {
  // Backslashes and quotes in the paths must be escaped for the configuration to parse back as
  // JSON.
  const std::string game = "C:\\Users\\a \"b\"\\morva-ltd\\duskmere", docs = "D:\\morva-ltd\\docs";
  auto cfg = core::parseJSON(tools::defaultAgentsConfig({game, docs}));
  ASSERT_TRUE(cfg);
  const auto& agents = (*cfg)["agents"];
  ASSERT_EQ(agents.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    for (const char* key : {"name", "icon", "repo", "description", "mode"})
      EXPECT_TRUE(agents[i][key].is_string() && !agents[i][key].get<std::string>().empty()) << i << key;
    EXPECT_EQ(agents[i]["mode"], "continue");
    // The fourth agent gets the second folder, and all the others get the first.
    EXPECT_EQ(agents[i]["repo"], i == 3 ? docs : game);
  }
}
