// A private X server (Xvfb on a display number it picks itself) and real
// top-level windows drawn in solid colours, for capture tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace testsupport {

// Xlib's names, without its macros (they clash with other headers).
using Window = unsigned long;
using Display = _XDisplay;

class Xvfb {
 public:
  // Starts Xvfb with one screen of width x height x 24. ok() is false when
  // Xvfb is not installed or did not start; why() says which.
  Xvfb(int width, int height);
  ~Xvfb();
  bool ok() const { return display_ != nullptr; }
  const std::string& why() const { return why_; }
  // ":N"
  const std::string& name() const { return name_; }
  Display* display() const { return display_; }

  struct WindowPlan {
    std::string title;  // empty: no title at all
    int x = 0, y = 0, w = 100, h = 100;
    uint32_t rgb = 0xFFFFFF;
    bool map = true;
    bool hidden = false;  // _NET_WM_STATE_HIDDEN (minimised)
    bool dock = false;    // _NET_WM_WINDOW_TYPE_DOCK
    // _NET_FRAME_EXTENTS as a window manager sets it: left, right, top, bottom.
    std::vector<long> frame = {};
  };
  // Creates a top-level window on top of the others and waits until the
  // server has it.
  Window create(const WindowPlan& plan);
  void move(Window w, int x, int y);
  void destroy(Window w);
  // Raises a window to the top of the stack.
  void raise(Window w);

 private:
  int pid_ = -1;
  Display* display_ = nullptr;
  std::string name_, why_;
};

// An 8-bit RGB picture decoded from PNG bytes.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  bool ok() const { return width > 0; }
  uint32_t at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
  }
};
// Decodes a PNG; also says whether the file itself is 8-bit RGB without alpha.
Picture decodePNG(const std::string& bytes, bool* rgb8 = nullptr);

}  // namespace testsupport
