// The Windows screen backend against a window of the test's own: the window
// list describes it as user32 does, and the desktop grab shows its pixels.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/screen.h"

namespace {

// Class name the test windows register under; the window list must report it back as className.
constexpr wchar_t kClass[] = L"MorvaScreenTestWindow";

// Dispatches queued messages for about half a second (50 rounds with a 10 ms sleep each), so
// creating, painting, minimising or destroying a window has taken effect before the screen is
// listed or grabbed.
void pumpMessages() {
  MSG msg;
  for (int i = 0; i < 50; ++i) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(10);
  }
}

struct TestWindow {
  HWND hwnd = nullptr;
  TestWindow(const std::wstring& title, int x, int y, int w, int h) {
    // The static initialiser registers the class once per process, so the second test's window
    // does not register it again; its solid brush (250, 10, 20) is the colour the grab test reads
    // back.
    static const ATOM registered = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = kClass;
      wc.hbrBackground = CreateSolidBrush(RGB(250, 10, 20));
      return RegisterClassW(&wc);
    }();
    (void)registered;
    // Topmost so no other window covers it and it heads the list; a popup has no frame, so its
    // rectangle is exactly x, y, w, h.
    hwnd = CreateWindowExW(WS_EX_TOPMOST, kClass, title.c_str(), WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    UpdateWindow(hwnd);
    pumpMessages();
  }
  ~TestWindow() {
    if (hwnd) DestroyWindow(hwnd);
    pumpMessages();
  }
  // The HWND as an integer, the form in which TopLevelWindow::handle is compared.
  uint64_t handle() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd)); }
};

// Returns a pointer into list, which stays valid only until that vector is replaced.
const platform::TopLevelWindow* find(const std::vector<platform::TopLevelWindow>& list, uint64_t handle) {
  for (const auto& w : list)
    if (w.handle == handle) return &w;
  return nullptr;
}

TEST(Win32Screen, ListsAndGrabsTheTestsOwnWindow) {
  auto probe = platform::grabScreen();
  if (!probe) GTEST_SKIP() << "no display: " << probe.error();

  TestWindow win(L"Grab me \u00fc\u2713", 40, 50, 220, 160);
  ASSERT_TRUE(win.hwnd);
  auto list = platform::listTopLevelWindows();
  const auto* w = find(list, win.handle());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Grab me \xc3\xbc\xe2\x9c\x93");
  EXPECT_EQ(w->className, "MorvaScreenTestWindow");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->minimised);
  EXPECT_FALSE(w->shellWindow);
  ASSERT_TRUE(w->rectKnown);
  EXPECT_EQ(w->x, 40);
  EXPECT_EQ(w->y, 50);
  EXPECT_EQ(w->w, 220);
  EXPECT_EQ(w->h, 160);
  // The topmost window of the test comes before the desktop's own windows.
  EXPECT_EQ(&list.front(), w);

  auto img = platform::grabScreen();
  ASSERT_TRUE(img) << img.error();
  // The window's centre, (150, 130) on screen, turned into image coordinates by subtracting the
  // grab's origin.
  const int px = 40 + 110 - img->originX, py = 50 + 80 - img->originY;
  ASSERT_LT(px, img->width);
  ASSERT_LT(py, img->height);
  // Rows of width pixels, four bytes each in RGBA order.
  const uint8_t* p = img->rgba.data() + (static_cast<size_t>(py) * img->width + px) * 4;
  EXPECT_EQ(int(p[0]), 250);
  EXPECT_EQ(int(p[1]), 10);
  EXPECT_EQ(int(p[2]), 20);
  EXPECT_EQ(int(p[3]), 255);

  // list is reassigned below, so w must be looked up again in the new vector.
  ShowWindow(win.hwnd, SW_MINIMIZE);
  pumpMessages();
  list = platform::listTopLevelWindows();
  w = find(list, win.handle());
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->minimised);
}

TEST(Win32Screen, TitlesAreReadUpTo255Units) {
  if (!platform::grabScreen()) GTEST_SKIP() << "no display";
  // A 300-unit title comes back cut to its first 255 units.
  TestWindow win(std::wstring(300, L'x'), 10, 10, 120, 120);
  ASSERT_TRUE(win.hwnd);
  const auto* w = find(platform::listTopLevelWindows(), win.handle());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, std::string(255, 'x'));
}

}  // namespace
