// The screen through user32 and gdi32: one BitBlt of the whole virtual screen
// into a top-down 32-bit DIB section, and the top-level windows in the order
// EnumWindows reports them (topmost first). The process is DPI aware (its
// manifest says so), so metrics, rectangles and pixels are physical pixels.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/screen.h"
#include "platform/win32/text.h"

namespace platform {
namespace {

// Title and class are read into 256 UTF-16 units: at most 255 characters.
constexpr int kTextUnits = 256;

std::string windowTitle(HWND w) {
  wchar_t buf[kTextUnits] = {};
  int n = GetWindowTextW(w, buf, kTextUnits);
  return n > 0 ? win32::narrow(std::wstring_view(buf, static_cast<size_t>(n))) : std::string();
}

std::string windowClass(HWND w) {
  wchar_t buf[kTextUnits] = {};
  int n = GetClassNameW(w, buf, kTextUnits);
  return n > 0 ? win32::narrow(std::wstring_view(buf, static_cast<size_t>(n))) : std::string();
}

// The shell's own desktop and taskbar windows.
bool isShellClass(const std::string& cls) {
  return cls == "Progman" || cls == "WorkerW" || cls == "Shell_TrayWnd" || cls == "Shell_SecondaryTrayWnd";
}

BOOL CALLBACK addWindow(HWND w, LPARAM list) {
  auto* out = reinterpret_cast<std::vector<TopLevelWindow>*>(list);
  TopLevelWindow tw;
  tw.handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(w));
  tw.visible = IsWindowVisible(w) != 0;
  tw.minimised = IsIconic(w) != 0;
  tw.title = windowTitle(w);
  tw.className = windowClass(w);
  tw.shellWindow = isShellClass(tw.className);
  RECT r{};
  if (GetWindowRect(w, &r)) {
    tw.rectKnown = true;
    tw.x = r.left;
    tw.y = r.top;
    tw.w = r.right - r.left;
    tw.h = r.bottom - r.top;
  }
  out->push_back(std::move(tw));
  return TRUE;  // always on to the next window
}

}  // namespace

std::expected<ScreenImage, std::string> grabScreen() {
  ScreenImage out;
  out.originX = GetSystemMetrics(SM_XVIRTUALSCREEN);
  out.originY = GetSystemMetrics(SM_YVIRTUALSCREEN);
  out.width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  out.height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (out.width < 1 || out.height < 1) return std::unexpected("invalid virtual screen size");

  // Everything obtained is released in reverse order on every way out.
  HWND desktop = GetDesktopWindow();
  HDC screen = GetDC(desktop);
  HDC memory = screen ? CreateCompatibleDC(screen) : nullptr;
  struct {
    BITMAPINFOHEADER header;
    DWORD colors[3];
  } info{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = out.width;
  info.header.biHeight = -out.height;  // rows top-down
  info.header.biPlanes = 1;
  info.header.biBitCount = 32;
  info.header.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = memory ? CreateDIBSection(memory, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits,
                                             nullptr, 0)
                          : nullptr;
  HGDIOBJ previous = nullptr;
  std::string error;
  if (!bitmap || !bits) {
    error = "CreateDIBSection failed";
  } else {
    previous = SelectObject(memory, bitmap);
    if (!BitBlt(memory, 0, 0, out.width, out.height, screen, out.originX, out.originY, SRCCOPY)) {
      error = "BitBlt failed";
    } else {
      // The DIB holds B, G, R, X per pixel.
      const size_t pixels = static_cast<size_t>(out.width) * out.height;
      out.rgba.resize(pixels * 4);
      const uint8_t* src = static_cast<const uint8_t*>(bits);
      uint8_t* dst = out.rgba.data();
      for (size_t i = 0; i < pixels; ++i, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    }
  }
  if (previous) SelectObject(memory, previous);
  if (bitmap) DeleteObject(bitmap);
  if (memory) DeleteDC(memory);
  if (screen) ReleaseDC(desktop, screen);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

std::vector<TopLevelWindow> listTopLevelWindows() {
  std::vector<TopLevelWindow> out;
  EnumWindows(addWindow, reinterpret_cast<LPARAM>(&out));
  return out;
}

}  // namespace platform
