/*
 * Starts a private Xvfb server for capture tests, connects to it, and creates, moves, raises and
 * destroys solid-colour top-level windows on it; it also decodes PNG bytes into RGB for pixel
 * checks. The constructor runs Xvfb with -displayfd, so the server picks a free display number and
 * reports it over a pipe. The connection opened to that display is what ok() tests and what every
 * window call uses. The destructor closes the connection before it stops and reaps the server.
 * Each window call ends with XSync, so the server has applied the change before a test captures
 * the screen.
 */
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spng.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "tests/capture/xserver.h"

// environ is passed to posix_spawn so that Xvfb gets the test's environment.
extern char** environ;

namespace testsupport {

Xvfb::Xvfb(int width, int height) {
  const std::string xvfb = platform::lookPath("Xvfb");
  // When no Xvfb is found, why_ is set and display_ stays null, so ok() is false.
  if (xvfb.empty()) {
    why_ = "Xvfb is not installed (scripts/setup.sh installs it)";
    return;
  }
  // Xvfb picks a free display number itself and writes it to the pipe.
  int fds[2];
  if (pipe(fds) != 0) {
    why_ = "pipe failed";
    return;
  }
  const std::string fdArg = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -nolisten tcp keeps the server off the network. -noreset keeps it from resetting when its last
  // client disconnects.
  std::vector<std::string> args = {xvfb, "-displayfd", fdArg, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stderr goes to /dev/null. The read end is closed in the child, so only the parent reads the
  // display number.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  int rc = posix_spawn(&pid_, xvfb.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end at once, so that if Xvfb exits, read sees end of file instead
  // of waiting for the deadline.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    pid_ = -1;
    why_ = "Xvfb did not start";
    return;
  }
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until a newline arrives or 20 seconds pass. Each poll waits 200 ms so the deadline is
  // checked again. A read of 0 or less ends the loop early.
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // pid_ is still set here, so the destructor stops the server that was started.
  if (number.find('\n') == std::string::npos) {
    why_ = "Xvfb did not report its display";
    return;
  }
  // A report of "99\n" gives the name ":99".
  name_ = ":" + number.substr(0, number.find('\n'));
  display_ = XOpenDisplay(name_.c_str());
  if (!display_) why_ = "cannot connect to " + name_;
}

Xvfb::~Xvfb() {
  if (display_) XCloseDisplay(display_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // waitpid reaps the stopped server so no zombie process is left.
    waitpid(pid_, &status, 0);
  }
}

Window Xvfb::create(const WindowPlan& s) {
  Display* d = display_;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = s.rgb;
  attrs.override_redirect = False;
  Window w = XCreateWindow(d, RootWindow(d, screen), s.x, s.y, static_cast<unsigned>(s.w), static_cast<unsigned>(s.h),
                           0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attrs);
  // The title is stored both as WM_NAME and as UTF-8 _NET_WM_NAME. An empty title sets neither, so
  // the window has no title at all.
  if (!s.title.empty()) {
    XStoreName(d, w, s.title.c_str());
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, w, netName, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.title.data()), static_cast<int>(s.title.size()));
  }
  // Hidden and dock only set the properties a window manager would read. The window is still
  // mapped unless map is false.
  if (s.hidden) {
    Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    XChangeProperty(d, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&hidden), 1);
  }
  if (s.dock) {
    Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(d, w, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
  }
  // Frame extents are written only when exactly four values are given. They are copied because
  // format-32 properties take longs from writable memory.
  if (s.frame.size() == 4) {
    Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    std::vector<long> v = s.frame;
    XChangeProperty(d, w, extents, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(v.data()), 4);
  }
  if (s.map) XMapRaised(d, w);
  XSync(d, False);
  return w;
}

void Xvfb::move(Window w, int x, int y) {
  XMoveWindow(display_, w, x, y);
  XSync(display_, False);
}

void Xvfb::destroy(Window w) {
  XDestroyWindow(display_, w);
  XSync(display_, False);
}

void Xvfb::raise(Window w) {
  XRaiseWindow(display_, w);
  XSync(display_, False);
}

// On any failure (context, header, size or decode), the result has width 0, so ok() is false, and
// a failed decode also clears rgb. The image is always decoded to RGB8. rgb8 reports only the
// file's own format and is left untouched when the header cannot be read.
Picture decodePNG(const std::string& bytes, bool* rgb8) {
  Picture pic;
  spng_ctx* ctx = spng_ctx_new(0);
  if (!ctx) return pic;
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0) {
    if (rgb8) *rgb8 = ihdr.bit_depth == 8 && ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR;
    pic.rgb.resize(size);
    if (spng_decode_image(ctx, pic.rgb.data(), size, SPNG_FMT_RGB8, 0) == 0) {
      pic.width = static_cast<int>(ihdr.width);
      pic.height = static_cast<int>(ihdr.height);
    } else {
      pic.rgb.clear();
    }
  }
  spng_ctx_free(ctx);
  return pic;
}

}  // namespace testsupport
