// The texts and names the workstation bootstrap writes.
#include <gtest/gtest.h>

#include "tools/bootstrap.h"

// Each expected text is compared whole, so a changed space, newline or quote anywhere in the
// generated text fails the test.
TEST(Bootstrap, TextsAndNames) {
  // The archive name depends on the OS argument: for windows it carries no platform part, while
  // for linux the OS and architecture are built into the file name.
  EXPECT_EQ(tools::ideArchivePath("windows", "amd64"), "/morva-ide/latest/morva-ide-latest.tar.gz");
  EXPECT_EQ(tools::ideArchivePath("linux", "amd64"), "/morva-ide/latest/morva-ide-linux-amd64-latest.tar.gz");
  // The shell addition starts with a newline so that it begins on a fresh line when appended to an
  // existing file, and it puts the CLI folder ahead of the rest of PATH.
  EXPECT_EQ(tools::bashAddition(),
            "\n# === Morva Tools (auto-installed by Team Tool) ===\nexport PATH=\"$HOME/morva-ltd/bot/cli/vantorell:$PATH\"\n");
  EXPECT_EQ(tools::powershellProfileText(),
            "# === Morva Tools (auto-installed by Team Tool) ===\n"
            "function vantorell { & \"$env:USERPROFILE\\morva-ltd\\bot\\cli\\vantorell\\vantorell.ps1\" @args }\n"
            "function vt { & \"$env:USERPROFILE\\morva-ltd\\bot\\cli\\vantorell\\vantorell.ps1\" @args }\n");
  // The arguments are desktop folder, program and working folder; the shortcut path is the desktop
  // folder plus a fixed file name, and the other two values are written as given.
  EXPECT_EQ(tools::shortcutScript("C:\\Users\\a\\Desktop", "C:\\ide\\Code.exe", "C:\\Users\\a\\morva-ltd"),
            "Set oWS = WScript.CreateObject(\"WScript.Shell\")\n"
            "Set oLink = oWS.CreateShortcut(\"C:\\Users\\a\\Desktop\\Morva IDE.lnk\")\n"
            "oLink.TargetPath = \"C:\\ide\\Code.exe\"\n"
            "oLink.WorkingDirectory = \"C:\\Users\\a\\morva-ltd\"\n"
            "oLink.Description = \"Morva IDE\"\n"
            "oLink.Save");
}

// A home folder with spaces, quotes, dollars and percent signs still gives a
// launcher that starts the right program.
TEST(Bootstrap, DesktopEntryQuotesTheProgram) {
  // In Exec the program path is wrapped in double quotes, each dollar sign and double quote gets
  // two backslashes in front and each percent sign is doubled; Path is written without any
  // escaping.
  EXPECT_EQ(tools::desktopEntry("/home/a b/$x\"y%/morva-ide", "/home/a b/morva-ltd"),
            "[Desktop Entry]\nType=Application\nName=Morva IDE\nComment=Morva IDE\n"
            "Exec=\"/home/a b/\\\\$x\\\\\"y%%/morva-ide\"\n"
            "Path=/home/a b/morva-ltd\nTerminal=false\n");
}
