// Unit tests of the capture rules that every window system shares: the
// window filter, clipping, titles, file names, addresses and base64.
#include <gtest/gtest.h>

#include "core/artefacts.h"
#include "capture/base64.h"
#include "capture/desktop.h"
#include "capture/files.h"
#include "capture/screenshots.h"
#include "core/json.h"
#include "tests/support/temp_dir.h"
#include "platform/system.h"

using capture::windowEntry;
using platform::TopLevelWindow;

namespace {

// Builds a window that passes every filter check: visible, with a known rectangle at (10,20) and
// 200x200 by default. Each filter case then breaks one property. Handle 7 is what the HWND check
// reads back.
TopLevelWindow win(std::string title, int w = 200, int h = 200) {
  TopLevelWindow t;
  t.handle = 7;
  t.title = std::move(title);
  t.visible = true;
  t.rectKnown = true;
  t.x = 10;
  t.y = 20;
  t.w = w;
  t.h = h;
  return t;
}

}  // namespace

// The expected list shows what is dropped: invisible, minimised, untitled and shell windows, the
// "Shell_TrayWnd" and CoreWindow classes, windows with an unknown rectangle, and windows under 100
// on either side. ApplicationFrameWindow and a lower-case "progman" class are kept.
TEST(WindowFilter, KeepsOnlyVisibleTitledWindowsOfAtLeast100Pixels) {
  std::vector<TopLevelWindow> in;
  in.push_back(win("kept"));
  auto add = [&](TopLevelWindow t) { in.push_back(std::move(t)); };
  { auto t = win("invisible"); t.visible = false; add(t); }
  { auto t = win("minimised"); t.minimised = true; add(t); }
  // An empty title alone is enough to drop a window.
  add(win(""));
  { auto t = win("desktop"); t.shellWindow = true; add(t); }
  { auto t = win("taskbar"); t.className = "Shell_TrayWnd"; add(t); }
  { auto t = win("core"); t.className = "Windows.UI.Core.CoreWindow"; add(t); }
  { auto t = win("store app"); t.className = "ApplicationFrameWindow"; add(t); }
  { auto t = win("case differs"); t.className = "progman"; add(t); }
  { auto t = win("no rect"); t.rectKnown = false; add(t); }
  // A width of 99 fails even with a height of 300, and the next case is the same with the sides
  // swapped.
  add(win("99 wide", 99, 300));
  add(win("99 high", 300, 99));
  // 100 by 100 is kept, so the bound includes 100 on both sides.
  add(win("100 square", 100, 100));

  std::vector<std::string> titles;
  for (const auto& e : capture::filterWindows(in)) titles.push_back(e.Title);
  // The titles come out in input order, so filtering keeps the order of the windows.
  EXPECT_EQ(titles, (std::vector<std::string>{"kept", "store app", "case differs", "100 square"}));
  // The handle, x, y, w and h are copied unchanged into HWND, X, Y, W and H.
  auto first = capture::filterWindows({win("kept")}).front();
  EXPECT_EQ(first.HWND, 7u);
  EXPECT_EQ(first.X, 10);
  EXPECT_EQ(first.Y, 20);
  EXPECT_EQ(first.W, 200);
  EXPECT_EQ(first.H, 200);
}

// Length is counted in UTF-16 units, not bytes: 300 ASCII letters are 300 units and are cut to
// 255.
TEST(WindowFilter, TitlesAreCutTo255UTF16Units) {
  EXPECT_EQ(capture::cutTitle(std::string(300, 'a')), std::string(255, 'a'));
  // A character outside the basic plane takes two units and is never split.
  const std::string clef = "\xF0\x9D\x84\x9E";
  // 254 letters plus a two-unit character would be 256 units, so the character is dropped whole
  // and 254 letters remain.
  EXPECT_EQ(capture::cutTitle(std::string(254, 'a') + clef), std::string(254, 'a'));
  // 253 letters plus the two-unit character is exactly 255 and fits; the trailing "b" would make
  // 256 and is cut.
  EXPECT_EQ(capture::cutTitle(std::string(253, 'a') + clef + "b"), std::string(253, 'a') + clef);
  // Each é is two UTF-8 bytes but one UTF-16 unit, so this short title passes unchanged.
  EXPECT_EQ(capture::cutTitle("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

// clipToImage turns a window in screen coordinates into a rectangle in image coordinates, clamped
// to the 1000x800 image, with right = left + width. For example, "inside" at 10,20 with size
// 100x50 gives right 110 and bottom 70.
TEST(Clip, CropsToTheImageInImageCoordinates) {
  struct Case {
    windowEntry w;
    int originX, originY;
    capture::CropRect want;
    bool empty;
  };
  // With its origin at -1920, screen x -1920 becomes image x 0. A window at -50 is clamped to left
  // 0 and ends at 150. A window starting at x 1000 has zero width and is empty.
  const Case cases[] = {
      {{0, "inside", 10, 20, 100, 50}, 0, 0, {10, 20, 110, 70}, false},
      {{0, "left monitor edge", -1920, 0, 200, 100}, -1920, 0, {0, 0, 200, 100}, false},
      {{0, "over left edge", -50, 10, 200, 100}, 0, 0, {0, 10, 150, 110}, false},
      {{0, "over bottom right", 900, 700, 200, 200}, 0, 0, {900, 700, 1000, 800}, false},
      {{0, "right of screen", 1000, 0, 200, 200}, 0, 0, {1000, 0, 1000, 200}, true},
      {{0, "far away", 5000, 5000, 200, 200}, 0, 0, {}, true},
  };
  for (const auto& c : cases) {
    auto r = capture::clipToImage(c.w, c.originX, c.originY, 1000, 800);
    EXPECT_EQ(r.empty(), c.empty) << c.w.Title;
    // Coordinates are checked only for cases that are not empty; the "far away" rectangle is never
    // compared.
    if (!c.empty) {
      EXPECT_EQ(r.left, c.want.left) << c.w.Title;
      EXPECT_EQ(r.top, c.want.top) << c.w.Title;
      EXPECT_EQ(r.right, c.want.right) << c.w.Title;
      EXPECT_EQ(r.bottom, c.want.bottom) << c.w.Title;
    }
  }
}

// Every window picture is cut from the one desktop image. The 4x3 image starts at screen x -2, so
// the window at screen x -3 maps to image x -1. Its left edge clamps to 0 and its right edge is -1
// + 3 = 2, giving W 2. Its rows run from 1 to the image's last row, giving H 2.
TEST(Cut, WindowPicturesComeFromTheOneGrab) {
  capture::DesktopImage img;
  img.width = 4;
  img.height = 3;
  img.originX = -2;
  img.rgba.assign(4 * 3 * 4, 0);
  // Pixel i gets red i*10 and full alpha, so each pixel has a different value.
  for (int i = 0; i < 12; ++i) {
    img.rgba[i * 4] = static_cast<uint8_t>(i * 10);
    img.rgba[i * 4 + 3] = 255;
  }
  // Screen x = -3 is one column left of the image: the picture starts at column 0.
  auto caps = capture::cutWindows(img, {{1, "w", -3, 1, 3, 5}, {2, "off", 10, 0, 3, 3}});
  // The window at x 10 lies wholly outside the image and is left out, not returned empty.
  ASSERT_EQ(caps.size(), 1u);
  // X and Y keep the window's screen position, while W and H give the clipped size.
  EXPECT_EQ(caps[0].X, -3);
  EXPECT_EQ(caps[0].Y, 1);
  EXPECT_EQ(caps[0].W, 2);
  EXPECT_EQ(caps[0].H, 2);
  // Bytes 1 to 3 of a PNG signature are "PNG", after its leading 0x89 byte.
  EXPECT_EQ(caps[0].PNG.substr(1, 3), "PNG");
}

// The cases show the rules. Spaces, backslashes, colons, underscores, control characters and
// symbols become "-". Runs of these collapse to one "-", and a leading or trailing "-" is trimmed.
// Dots are kept. A name left with nothing, or an empty one, becomes "untitled". The 8-byte input
// shows that an embedded NUL is handled like any other character.
TEST(FileNames, SanitizeAndTitlePart) {
  const std::pair<std::string, std::string> cases[] = {
      {"Full Desktop", "Full-Desktop"},
      {"C:\\Temp\\a_b  c", "C-Temp-a-b-c"},
      {"main.go - Code", "main.go-Code"},
      {"???", "untitled"},
      {"", "untitled"},
      {"--a\tb\n<x>|y*--", "a-b-x-y"},
      {std::string("nul\0byte", 8), "nul-byte"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(capture::sanitizeFilename(in), want) << in;
  // titlePart cuts to 40 bytes.
  EXPECT_EQ(capture::titlePart(std::string(60, 'x')), std::string(40, 'x'));
  // 39 letters and a two-byte letter: the letter does not fit and is left out whole.
  EXPECT_EQ(capture::titlePart(std::string(39, 'x') + "\xC3\xA9z"), std::string(39, 'x'));
}

// Each name is the time part, the kind, the sanitized title and "c" with the counter padded to
// four digits. The counter 12345 shows four is a minimum width, not a cap. The multi and auto
// indexes are padded to two digits.
TEST(FileNames, Patterns) {
  EXPECT_EQ(capture::singleFileName("142307", "Untitled - Notepad", 12), "142307-single-Untitled-Notepad-c0012.png");
  EXPECT_EQ(capture::fullFileName("142307", 12), "142307-full-c0012.png");
  EXPECT_EQ(capture::multiFileName("142307", 3, "Inbox - Mail"), "142307-multi-03-Inbox-Mail.png");
  // The auto pattern puts the index and counter before the title, unlike single, where the title
  // comes first.
  EXPECT_EQ(capture::autoFileName("142307", 0, 12, "Untitled - Notepad"), "142307-auto-00-c0012-Untitled-Notepad.png");
  EXPECT_EQ(capture::pastedFileName("142307", 12), "142307-c0012.png");
  EXPECT_EQ(capture::describedFileName("142307", "Full Desktop", 12345), "142307-describe-Full-Desktop-c12345.png");
  // timePart gives six characters, the same length as the stamps used above.
  EXPECT_EQ(capture::timePart().size(), 6u);
}

TEST(Addresses, LocalURLAndBucketURL) {
  // The path is query-encoded: "/" becomes %2F, a space becomes "+", "+" becomes %2B and ü becomes
  // its UTF-8 bytes. "~", "_", "." and "-" stay literal.
  EXPECT_EQ(capture::localFileURL("/tmp/a b/ü+x~_.-.png"), "/screenshots/file?path=%2Ftmp%2Fa+b%2F%C3%BC%2Bx~_.-.png");
  // The bucket base comes from MORVA_ARTEFACT_URL and is joined as
  // base/workspace/session/screenshots/file. The variable is unset afterwards so it does not reach
  // other tests.
  platform::setEnv("MORVA_ARTEFACT_URL", "https://bucket.example");
  EXPECT_EQ(core::screenshotS3URL("ws1", "s-2025-03-14-0930-meeting", "142307-full-c0012.png"),
            "https://bucket.example/ws1/s-2025-03-14-0930-meeting/screenshots/142307-full-c0012.png");
  platform::unsetEnv("MORVA_ARTEFACT_URL");
}

// With no config, the folder is <store>/chunks/<session>/screenshots. A screenshotPath in
// config.json gives <path>/<session>, but only while that folder exists. A missing folder or a
// config that does not parse falls back to the default.
TEST(ScreenshotDir, ConfiguredFolderOnlyWhenItExists) {
  testsupport::TempDir store, elsewhere;
  EXPECT_EQ(*capture::screenshotDir(store.path, "s-1"), testsupport::native(store.path + "/chunks/s-1/screenshots"));
  testsupport::writeFile(store / "config.json", "{\"screenshotPath\": " + core::toJSON(core::Json(elsewhere.path)) + "}");
  // The configured folder is used even for a session that has no chunk folder.
  EXPECT_EQ(*capture::screenshotDir(store.path, "no-session"), testsupport::native(elsewhere.path + "/no-session"));
  // The automatic screenshots stay beside the chunks.
  EXPECT_EQ(*capture::autoScreenshotDir(store.path, "s-1"), testsupport::native(store.path + "/chunks/s-1/screenshots"));
  testsupport::writeFile(store / "config.json",
                         "{\"screenshotPath\": " + core::toJSON(core::Json(elsewhere.path + "/missing")) + "}");
  EXPECT_EQ(*capture::screenshotDir(store.path, "s-1"), testsupport::native(store.path + "/chunks/s-1/screenshots"));
  testsupport::writeFile(store / "config.json", "{not json");
  EXPECT_EQ(*capture::screenshotDir(store.path, "s-1"), testsupport::native(store.path + "/chunks/s-1/screenshots"));
  // A session id of "..", one holding a slash, or an empty one gives no folder at all.
  for (const char* bad : {"..", "a/b", ""}) EXPECT_FALSE(capture::screenshotDir(store.path, bad)) << bad;
}

// Only standard, padded base64 is accepted, and CR and LF are skipped. Missing padding, data after
// padding, padding in the middle, too much padding, characters outside the alphabet, the URL-safe
// "-_" and a data-URL prefix are all refused.
TEST(Base64, DecodesStandardPaddedText) {
  EXPECT_EQ(*capture::base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(*capture::base64Decode("aGVsbG8h"), "hello!");
  EXPECT_EQ(*capture::base64Decode("aGVs\r\nbG8="), "hello");
  EXPECT_EQ(*capture::base64Decode(""), "");
  for (const char* bad : {"aGVsbG8", "aGVsbG8=x", "aGV=sbG8", "a===", "aGVs*G8=", "aGVsbG-_", "image/png;base64,aGk="})
    EXPECT_FALSE(capture::base64Decode(bad)) << bad;
  EXPECT_EQ(capture::base64Encode("hello"), "aGVsbG8=");
  // The two bytes FF 00 encode with one "=", and the NUL byte does not end the input.
  EXPECT_EQ(capture::base64Encode(std::string("\xff\x00", 2)), "/wA=");
}

TEST(DescribeTags, TitleRowsAndEditorSnapshot) {
  // titleTags looks the title up in a table of rows that give a category and a project. A title
  // that matches no row gives empty strings.
  EXPECT_EQ(capture::titleTags("My Godot Game").category, "godot-game");
  EXPECT_EQ(capture::titleTags("My Godot Game").project, "zelto-game");
  EXPECT_EQ(capture::titleTags("Unity 2022 - Code").project, "duskmere");  // first row wins
  EXPECT_EQ(capture::titleTags("main.go - Code").category, "code-editor");
  EXPECT_EQ(capture::titleTags("Cursor").project, "");
  EXPECT_EQ(capture::titleTags("Firefox").category, "browser");
  EXPECT_EQ(capture::titleTags("Notepad").category, "");

  // With no snapshot file in the working folder or under the fixed project folder in the profile,
  // the tags stay an empty object.
  testsupport::TempDir work, profile;
  core::Json tags = core::Json::object();
  capture::addSnapshotTags(tags, work.path, profile.path);
  EXPECT_EQ(core::toJSON(tags), "{}");
  std::filesystem::create_directories(profile / "morva-ltd/duskmere/.game-cli");
  testsupport::writeFile(profile / "morva-ltd/duskmere/.game-cli/snapshot.json",
                         R"({"playMode":"Playing","activeScene":"Town","consoleErrors":3.9})");
  capture::addSnapshotTags(tags, work.path, profile.path);
  // consoleErrors 3.9 becomes 3, so the count is truncated to an integer. playMode and activeScene
  // are copied under unity_ keys, and unity_snapshot is set true. sortedKeys fixes the key order
  // for the comparison.
  EXPECT_EQ(core::toJSON(core::sortedKeys(tags)),
            R"({"unity_errors":3,"unity_play_mode":"Playing","unity_scene":"Town","unity_snapshot":true})");
  // The working folder's file comes first; invalid JSON there ends the search.
  std::filesystem::create_directories(work / ".game-cli");
  testsupport::writeFile(work / ".game-cli/snapshot.json", "{broken");
  core::Json none = core::Json::object();
  // The broken working-folder file hides the valid profile file, so nothing is added.
  capture::addSnapshotTags(none, work.path, profile.path);
  EXPECT_EQ(core::toJSON(none), "{}");
}
