// The screen through X11: one grab of the root window per call (through a
// shared-memory image when the server offers it, else XGetImage), the window
// list from the window manager's stacking list (or the root's children),
// topmost first. Grabs keep a small pool of connections with their image
// attached; the window list opens and closes its own connection.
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

// A lost connection is reported by the call that meets it; the per-display
// exit handler (set on every connection) keeps the program running.
int quietIOError(Display*) { return 0; }

void initXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignoreXError);
    XSetIOErrorHandler(quietIOError);
  });
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

void ignoreDeath(Display*, void*) {}

DisplayPtr openDisplay() {
  initXlib();
  DisplayPtr d(XOpenDisplay(nullptr));
  if (d) XSetIOErrorExitHandler(d.get(), ignoreDeath, nullptr);
  return d;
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
      typeDesktop, typeDock, frameExtents;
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
    frameExtents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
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

// A connection that has lost its server must not end the program (Xlib's
// default is to exit): the handler returns, the display is then unusable, and
// its owner drops it.
void markDead(Display*, void* dead) { *static_cast<bool*>(dead) = true; }

// A connection with a shared-memory image of the screen's size attached to
// the server. Attaching costs the server a mapping of the whole segment, far
// more than the grab itself, so grabbers are kept for the next call. One
// thread uses a grabber at a time.
struct Grabber {
  Display* d = nullptr;
  bool dead = false;
  XImage* img = nullptr;
  XShmSegmentInfo info{};
  int width = 0, height = 0;

  ~Grabber() {
    dropImage();
    if (d) XCloseDisplay(d);
  }
  void dropImage() {
    if (!img) return;
    if (!dead) {
      XShmDetach(d, &info);
      XSync(d, False);
    }
    shmdt(info.shmaddr);
    img->data = nullptr;  // the segment is not XDestroyImage's to free
    XDestroyImage(img);
    img = nullptr;
  }
  // A segment for width x height, attached; false when shared memory cannot
  // be used with this server.
  bool attach(int w, int h) {
    if (img && width == w && height == h) return true;
    dropImage();
    if (!XShmQueryExtension(d)) return false;
    const int screen = DefaultScreen(d);
    img = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &info, w, h);
    if (!img) return false;
    info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
    info.shmaddr = info.shmid < 0 ? reinterpret_cast<char*>(-1) : static_cast<char*>(shmat(info.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes when its last user detaches.
    if (info.shmid >= 0) shmctl(info.shmid, IPC_RMID, nullptr);
    if (info.shmaddr == reinterpret_cast<char*>(-1)) {
      XDestroyImage(img);
      img = nullptr;
      return false;
    }
    img->data = info.shmaddr;
    info.readOnly = False;
    if (!XShmAttach(d, &info)) {
      shmdt(info.shmaddr);
      img->data = nullptr;
      XDestroyImage(img);
      img = nullptr;
      return false;
    }
    width = w;
    height = h;
    return true;
  }
};

std::mutex poolMu;
// Idle grabbers. Never destroyed: at exit the server may already be gone.
auto& pool = *new std::vector<std::unique_ptr<Grabber>>;
constexpr size_t kPoolSize = 2;

std::unique_ptr<Grabber> takeGrabber() {
  {
    std::lock_guard lock(poolMu);
    if (!pool.empty()) {
      auto g = std::move(pool.back());
      pool.pop_back();
      return g;
    }
  }
  initXlib();
  auto g = std::make_unique<Grabber>();
  g->d = XOpenDisplay(nullptr);
  if (!g->d) return nullptr;
  XSetIOErrorExitHandler(g->d, markDead, &g->dead);
  return g;
}

void returnGrabber(std::unique_ptr<Grabber> g) {
  if (!g || g->dead) return;
  std::lock_guard lock(poolMu);
  if (pool.size() < kPoolSize) pool.push_back(std::move(g));
  // else: destroyed here, after the lock is released
}

}  // namespace

namespace {

std::expected<ScreenImage, std::string> grabWith(Grabber& g) {
  Display* d = g.d;
  const Window root = DefaultRootWindow(d);
  // The root's size as the server has it now (it changes with monitors).
  Window rootRet = 0;
  int gx = 0, gy = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, root, &rootRet, &gx, &gy, &w, &h, &border, &depth) || g.dead)
    return std::unexpected("lost the X display");
  ScreenImage out;
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  // The X root window spans every monitor; its corner is the origin.
  out.originX = 0;
  out.originY = 0;
  if (out.width < 1 || out.height < 1) return std::unexpected("invalid virtual screen size");
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  if (g.attach(out.width, out.height) && XShmGetImage(d, root, g.img, 0, 0, AllPlanes) && !g.dead) {
    convertImage(g.img, out.width, out.height, out.rgba.data());
    return out;
  }
  if (g.dead) return std::unexpected("lost the X display");
  std::unique_ptr<XImage, ImageDestroyer> img(XGetImage(d, root, 0, 0, w, h, AllPlanes, ZPixmap));
  if (!img || g.dead) return std::unexpected("XGetImage failed");
  convertImage(img.get(), out.width, out.height, out.rgba.data());
  return out;
}

}  // namespace

std::expected<ScreenImage, std::string> grabScreen() {
  // A kept connection whose server has gone since is dropped, and the grab
  // tried once more on a new one.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Grabber> g = takeGrabber();
    if (!g) return std::unexpected("cannot open X display");
    auto out = grabWith(*g);
    const bool dead = g->dead;
    returnGrabber(std::move(g));
    if (out || !dead || attempt > 0) return out;
  }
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
        // The window manager's frame (title bar, borders) belongs to the
        // window's rectangle, as it does on other systems.
        Property ext;
        if (readProperty(dp, w, a.frameExtents, XA_CARDINAL, ext) && ext.format == 32 && ext.count == 4) {
          const long* e = reinterpret_cast<const long*>(ext.data);  // left, right, top, bottom
          if (e[0] >= 0 && e[1] >= 0 && e[2] >= 0 && e[3] >= 0 && e[0] + e[1] < 10000 && e[2] + e[3] < 10000) {
            tw.x -= static_cast<int>(e[0]);
            tw.y -= static_cast<int>(e[2]);
            tw.w += static_cast<int>(e[0] + e[1]);
            tw.h += static_cast<int>(e[2] + e[3]);
          }
        }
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
