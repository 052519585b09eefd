// The screen: one grab of the whole virtual screen and the list of top-level
// windows, as the desktop's window system reports them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace platform {

// The whole virtual screen (every monitor) as one picture: four bytes per
// pixel (R, G, B, A with A = 255), rows top to bottom without padding. The
// origin is the virtual screen's top-left corner in screen coordinates; it is
// negative when a monitor lies left of or above the primary one.
struct ScreenImage {
  std::vector<uint8_t> rgba;
  int width = 0;
  int height = 0;
  int originX = 0;
  int originY = 0;
};

// Grabs the virtual screen in one request to the window system. Errors:
// "invalid virtual screen size" and the backend's own texts.
std::expected<ScreenImage, std::string> grabScreen();

// One top-level window as the window system describes it, unfiltered.
struct TopLevelWindow {
  uint64_t handle = 0;
  std::string title;       // UTF-8, as long as the system gives it
  std::string className;   // the window class (Windows) or WM_CLASS class part (X11)
  bool visible = false;    // shown on screen (mapped and viewable)
  bool minimised = false;  // iconic / hidden by the window manager
  bool shellWindow = false;  // a desktop or dock/panel window of the shell
  bool rectKnown = false;  // the rectangle below could be read
  int x = 0, y = 0, w = 0, h = 0;  // outer rectangle in screen coordinates
};

// Every top-level window, topmost first. Never fails: windows whose queries
// fail are still listed with what could be read, and an unreachable window
// system gives an empty list.
std::vector<TopLevelWindow> listTopLevelWindows();

// How a PNG is compressed, always at the encoder's default level: pictures
// that are kept (files, uploads) get the default strategy; live frames, sent
// over the loopback several times a second and then dropped, get run-length
// matching, about three times faster for a file about a third larger.
enum class PNGUse { Kept, LiveFrame };

// Encodes `height` rows of `width` RGBA pixels (`stride` bytes from one row to
// the next) as an 8-bit RGB PNG with the encoder's default compression level.
// The alpha channel is dropped.
std::expected<std::string, std::string> encodePNG(const uint8_t* rgba, size_t stride, int width, int height,
                                                  PNGUse use = PNGUse::Kept);

}  // namespace platform
