// The screen through X11: one XGetImage of the root window per grab, the
// window list from the window manager's stacking list (or the root's
// children), topmost first. Each call opens and closes its own connection,
// so calls from several threads share nothing.
#include "platform/screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {
namespace {

// Xlib ends the process on a protocol error unless a handler says otherwise.
// A window that disappears between listing and querying is ordinary here, so
// errors only make the failing call report failure.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

void initXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignoreXError);
  });
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr openDisplay() {
  initXlib();
  return DisplayPtr(XOpenDisplay(nullptr));
}

struct ImageDestroyer {
  void operator()(XImage* img) const { XDestroyImage(img); }
};

// One window property read whole; freed on every path.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Property() {
    if (data) XFree(data);
  }
};

bool readProperty(Display* d, Window w, Atom name, Atom wanted, Property& p) {
  unsigned long after = 0;
  if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, wanted, &p.type, &p.format, &p.count, &after, &p.data) !=
      Success)
    return false;
  return p.type != None && p.data != nullptr;
}

std::string latin1ToUTF8(const unsigned char* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

struct Atoms {
  Atom clientListStacking, netWmName, utf8String, wmName, wmState, netWmState, netWmStateHidden, netWmWindowType,
      typeDesktop, typeDock;
  explicit Atoms(Display* d) {
    clientListStacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
    netWmName = XInternAtom(d, "_NET_WM_NAME", False);
    utf8String = XInternAtom(d, "UTF8_STRING", False);
    wmName = XA_WM_NAME;
    wmState = XInternAtom(d, "WM_STATE", False);
    netWmState = XInternAtom(d, "_NET_WM_STATE", False);
    netWmStateHidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    netWmWindowType = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    typeDesktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    typeDock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  }
};

std::string windowTitle(Display* d, Window w, const Atoms& a) {
  {
    Property p;
    if (readProperty(d, w, a.netWmName, a.utf8String, p) && p.format == 8)
      return std::string(reinterpret_cast<char*>(p.data), p.count);
  }
  Property p;
  if (readProperty(d, w, a.wmName, AnyPropertyType, p) && p.format == 8) {
    if (p.type == XA_STRING) return latin1ToUTF8(p.data, p.count);
    if (p.type == a.utf8String) return std::string(reinterpret_cast<char*>(p.data), p.count);
  }
  return {};
}

std::string windowClass(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return {};
  std::string cls = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return cls;
}

bool hasAtom(Display* d, Window w, Atom list, Atom wanted) {
  Property p;
  if (!readProperty(d, w, list, XA_ATOM, p) || p.format != 32) return false;
  const Atom* atoms = reinterpret_cast<const Atom*>(p.data);
  return std::find(atoms, atoms + p.count, wanted) != atoms + p.count;
}

bool isIconic(Display* d, Window w, const Atoms& a) {
  if (hasAtom(d, w, a.netWmState, a.netWmStateHidden)) return true;
  Property p;
  if (readProperty(d, w, a.wmState, a.wmState, p) && p.format == 32 && p.count >= 1)
    return reinterpret_cast<const long*>(p.data)[0] == IconicState;
  return false;
}

// Top-level windows bottom to top: the window manager's stacking list when it
// keeps one, else the root's children in stacking order.
std::vector<Window> stackingOrder(Display* d, Window root, const Atoms& a) {
  std::vector<Window> out;
  Property p;
  if (readProperty(d, root, a.clientListStacking, XA_WINDOW, p) && p.format == 32) {
    const Window* ws = reinterpret_cast<const Window*>(p.data);
    out.assign(ws, ws + p.count);
    return out;
  }
  Window rootRet = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &rootRet, &parent, &children, &n) && children) {
    out.assign(children, children + n);
  }
  if (children) XFree(children);
  return out;
}

// Pixels of a ZPixmap image into RGBA. The common 32-bit layout with the
// red, green and blue masks of a true-colour visual is read directly; any
// other layout goes through XGetPixel.
void convertImage(const XImage* img, int width, int height, uint8_t* out) {
  const bool direct = img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
                      img->blue_mask == 0xFF;
  if (direct && img->byte_order == LSBFirst) {
    for (int y = 0; y < height; ++y) {
      const uint8_t* src = reinterpret_cast<const uint8_t*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line;
      uint8_t* dst = out + static_cast<size_t>(y) * width * 4;
      for (int x = 0; x < width; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    }
    return;
  }
  auto shiftOf = [](unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return s;
  };
  auto scale = [](unsigned long v, unsigned long mask, int shift) -> uint8_t {
    unsigned long max = mask >> shift;
    return max ? static_cast<uint8_t>(((v & mask) >> shift) * 255 / max) : 0;
  };
  const int rs = shiftOf(img->red_mask), gs = shiftOf(img->green_mask), bs = shiftOf(img->blue_mask);
  XImage* mut = const_cast<XImage*>(img);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long px = XGetPixel(mut, x, y);
      uint8_t* dst = out + (static_cast<size_t>(y) * width + x) * 4;
      dst[0] = scale(px, img->red_mask, rs);
      dst[1] = scale(px, img->green_mask, gs);
      dst[2] = scale(px, img->blue_mask, bs);
      dst[3] = 255;
    }
  }
}

// The root window through a shared-memory segment: the server writes the
// pixels straight into our memory instead of sending them over the socket.
// Returns false (and has released everything) when shared memory cannot be
// used; the caller then asks with XGetImage.
bool grabShared(Display* d, Window root, int width, int height, uint8_t* out) {
  if (!XShmQueryExtension(d)) return false;
  const int screen = DefaultScreen(d);
  XShmSegmentInfo info{};
  XImage* img = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &info,
                                width, height);
  if (!img) return false;
  std::unique_ptr<XImage, ImageDestroyer> imgGuard(img);
  info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * height, IPC_CREAT | 0600);
  if (info.shmid < 0) return false;
  info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  // Marked for removal at once: the segment goes away with its last user
  // whatever happens below.
  shmctl(info.shmid, IPC_RMID, nullptr);
  if (info.shmaddr == reinterpret_cast<char*>(-1)) {
    img->data = nullptr;
    return false;
  }
  info.readOnly = False;
  bool ok = false;
  if (XShmAttach(d, &info)) {
    ok = XShmGetImage(d, root, img, 0, 0, AllPlanes);
    XShmDetach(d, &info);
    XSync(d, False);
  }
  if (ok) convertImage(img, width, height, out);
  shmdt(info.shmaddr);
  img->data = nullptr;  // not XDestroyImage's to free
  return ok;
}

}  // namespace

std::expected<ScreenImage, std::string> grabScreen() {
  DisplayPtr d = openDisplay();
  if (!d) return std::unexpected("cannot open X display");
  const int screen = DefaultScreen(d.get());
  const Window root = RootWindow(d.get(), screen);
  ScreenImage out;
  out.width = DisplayWidth(d.get(), screen);
  out.height = DisplayHeight(d.get(), screen);
  // The X root window spans every monitor; its corner is the origin.
  out.originX = 0;
  out.originY = 0;
  if (out.width < 1 || out.height < 1) return std::unexpected("invalid virtual screen size");
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  if (grabShared(d.get(), root, out.width, out.height, out.rgba.data())) return out;
  std::unique_ptr<XImage, ImageDestroyer> img(
      XGetImage(d.get(), root, 0, 0, out.width, out.height, AllPlanes, ZPixmap));
  if (!img) return std::unexpected("XGetImage failed");
  convertImage(img.get(), out.width, out.height, out.rgba.data());
  return out;
}

std::vector<TopLevelWindow> listTopLevelWindows() {
  std::vector<TopLevelWindow> out;
  DisplayPtr d = openDisplay();
  if (!d) return out;
  Display* dp = d.get();
  const Window root = DefaultRootWindow(dp);
  const Atoms a(dp);
  std::vector<Window> order = stackingOrder(dp, root, a);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Window w = *it;
    TopLevelWindow tw;
    tw.handle = static_cast<uint64_t>(w);
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(dp, w, &attrs)) {
      tw.visible = attrs.map_state == IsViewable && attrs.c_class == InputOutput;
      Window child = 0;
      int rx = 0, ry = 0;
      if (XTranslateCoordinates(dp, w, root, 0, 0, &rx, &ry, &child)) {
        tw.rectKnown = true;
        tw.x = rx - attrs.border_width;
        tw.y = ry - attrs.border_width;
        tw.w = attrs.width + 2 * attrs.border_width;
        tw.h = attrs.height + 2 * attrs.border_width;
      }
    }
    tw.minimised = isIconic(dp, w, a);
    tw.title = windowTitle(dp, w, a);
    tw.className = windowClass(dp, w);
    tw.shellWindow = hasAtom(dp, w, a.netWmWindowType, a.typeDesktop) || hasAtom(dp, w, a.netWmWindowType, a.typeDock);
    out.push_back(std::move(tw));
  }
  return out;
}

}  // namespace platform
