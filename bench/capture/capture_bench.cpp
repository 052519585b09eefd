// Screen capture on one private 1920x1080 Xvfb display, side by side in one
// run: our full-desktop grab plus PNG file against scrot and ImageMagick's
// import writing the same picture, the share frames per second through the
// built program, and the memory over 1,000 grabs.
//   build/bench/capture/capture_bench
#include <benchmark/benchmark.h>
#include <httplib.h>  // before Xlib, whose macros clash with its names

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "capture/desktop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tests/capture/xserver.h"
#include "tests/support/proc_status.h"

namespace fs = std::filesystem;

namespace {

// Set by main to the private display once it has started.
testsupport::Xvfb* gX = nullptr;
// A temporary directory created by main. It holds the PNG outputs and the started program's home,
// and is removed after all benchmarks have run.
std::string gDir;

// A desktop worth compressing: a gradient wallpaper, windows with lines of
// "text", a toolbar, and a photo-like area of smooth noise.
void paintDesktop(testsupport::Xvfb& x) {
  // The wallpaper gradient has red rising with x, green rising with y and blue fixed at 0x60. At
  // (960, 540), red is 960*255/1920 = 127 and green is 540*255/1080 = 127.
  const int W = 1920, H = 1080;
  Display* d = x.display();
  testsupport::Window w = x.create({.title = "Editor - Code", .x = 0, .y = 0, .w = W, .h = H, .rgb = 0});
  std::vector<uint32_t> px(static_cast<size_t>(W) * H);
  std::mt19937 rng(42);
  for (int y = 0; y < H; ++y)
    for (int xx = 0; xx < W; ++xx) px[y * W + xx] = ((xx * 255 / W) << 16) | ((y * 255 / H) << 8) | 0x60;
  // rect clips only at the right and bottom edges; every caller passes a non-negative origin.
  auto rect = [&](int x0, int y0, int w0, int h0, uint32_t c) {
    for (int y = y0; y < y0 + h0 && y < H; ++y)
      for (int xx = x0; xx < x0 + w0 && xx < W; ++xx) px[y * W + xx] = c;
  };
  // Two text windows.
  for (auto [x0, y0, w0, h0] : {std::array{80, 60, 1000, 800}, std::array{900, 200, 900, 780}}) {
    rect(x0, y0, w0, h0, 0xFFFFFF);
    rect(x0, y0, w0, 28, 0x3050A0);
    std::uniform_int_distribution<int> word(8, 60), gap(4, 10);
    // Text lines sit 18 px apart and are 10 px tall. Each line starts 0, 20, 40 or 60 px in and
    // ends up to 299 px short of the window edge, which makes a ragged margin.
    for (int line = y0 + 40; line + 10 < y0 + h0; line += 18) {
      int xx = x0 + 10 + (rng() % 4) * 20;
      const int end = x0 + w0 - 20 - static_cast<int>(rng() % 300);
      while (xx < end) {
        int len = word(rng);
        for (int yy = line; yy < line + 10; ++yy)
          for (int k = xx; k < xx + len && k < end; ++k)
            if ((rng() & 3) != 0) px[yy * W + k] = 0x202020;
        xx += len + gap(rng);
      }
    }
  }
  // Photo-like region.
  std::normal_distribution<double> noise(0, 12);
  // A 680x390 area of sine and cosine bands with Gaussian noise (standard deviation 12), clamped
  // to 0..255 per channel.
  for (int y = 650; y < 1040; ++y)
    for (int xx = 1200; xx < 1880; ++xx) {
      int r = std::clamp(static_cast<int>(120 + 60 * std::sin(xx / 40.0) + noise(rng)), 0, 255);
      int g = std::clamp(static_cast<int>(100 + 50 * std::cos(y / 30.0) + noise(rng)), 0, 255);
      int b = std::clamp(static_cast<int>(90 + noise(rng)), 0, 255);
      px[y * W + xx] = (r << 16) | (g << 8) | b;
    }
  // Taskbar.
  rect(0, H - 40, W, 40, 0x1E1E1E);
  // The XImage points at px's buffer; a bytes-per-line of 0 lets Xlib compute the row stride from
  // the width and the 32-bit pad.
  XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                             W, H, 32, 0);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XPutImage(d, w, gc, img, 0, 0, 0, 0, W, H);
  XFreeGC(d, gc);
  // Clearing data before XDestroyImage stops Xlib from freeing the buffer, which belongs to the
  // vector.
  img->data = nullptr;
  XDestroyImage(img);
  // Waits until the server has processed the drawing, so the first grab sees the finished picture.
  XSync(d, False);
}

// Each iteration times the whole path: grab, PNG encode and file write. The counter reports the
// size of the last PNG.
void BM_OurGrabPNGFile(benchmark::State& state) {
  const std::string out = gDir + "/ours.png";
  size_t bytes = 0;
  for (auto _ : state) {
    auto img = capture::captureDesktop();
    auto png = capture::encodeDesktopPNG(*img);
    if (!png || !platform::writeFile(out, *png)) state.SkipWithError("grab or encode failed");
    bytes = png->size();
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OurGrabPNGFile)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// Runs the external command once per iteration. The file size is read after the loop with an
// error_code, so a missing file does not throw.
void runTool(benchmark::State& state, const std::vector<std::string>& args, const std::string& out) {
  for (auto _ : state) {
    auto r = platform::runCommand(args);
    // A command that ran reports its output; one that could not start reports the start error.
    if (!r || r->exitCode != 0) state.SkipWithError(("failed: " + args[0] + " " + (r ? r->output : r.error())).c_str());
  }
  std::error_code ec;
  state.counters["png_bytes"] = static_cast<double>(fs::file_size(out, ec));
}

void BM_Scrot(benchmark::State& state) {
  const std::string out = gDir + "/scrot.png";
  runTool(state, {"scrot", "-o", out}, out);
}
BENCHMARK(BM_Scrot)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_ImageMagickImport(benchmark::State& state) {
  const std::string out = gDir + "/import.png";
  runTool(state, {"import", "-window", "root", out}, out);
}
BENCHMARK(BM_ImageMagickImport)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// Grab only, and encoding only, to see where the time goes.
void BM_GrabOnly(benchmark::State& state) {
  // DoNotOptimize keeps each grab's result, so the capture is not optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(capture::captureDesktop());
}
BENCHMARK(BM_GrabOnly)->Unit(benchmark::kMillisecond);

void BM_EncodeOnly(benchmark::State& state) {
  // The desktop is grabbed once before the loop, so only encoding is timed.
  auto img = capture::captureDesktop();
  for (auto _ : state) benchmark::DoNotOptimize(capture::encodeDesktopPNG(*img));
}
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond);

// Share frames through the built program, one client polling as fast as it can.
void BM_ShareFramesHTTP(benchmark::State& state) {
  // The port is taken from the pid within 4700..4899, so concurrent runs are unlikely to collide;
  // for example, pid 12345 gives 4700 + 145 = 4845.
  const int port = 4700 + static_cast<int>(getpid() % 200);
  platform::ProcessOptions opts;
  opts.pipeStdout = true;
  opts.stderrMode = platform::StderrMode::merge;
  opts.dieWithParent = true;
  // HOME and XDG_CONFIG_HOME point into the temporary directory so the program's files land there.
  // The hub URL points at port 9 on loopback.
  opts.extraEnv = {"HOME=" + gDir, "XDG_CONFIG_HOME=" + gDir + "/.config", "MORVA_USER=bench",
                   "MORVA_HUB_URL=http://127.0.0.1:9"};
  auto proc = platform::startProcess({MORVA_PROGRAM, "-subprocess", "-port", std::to_string(port)}, opts);
  if (!proc) return state.SkipWithError(proc.error().c_str());
  std::string ready;
  char buf[512];
  // Reads the merged output until "READY" appears or the pipe ends. On an early end it goes on
  // anyway, and the first failed frame request then skips the benchmark.
  while (ready.find("READY") == std::string::npos) {
    long n = (*proc)->readStdout(buf, sizeof buf);
    if (n <= 0) break;
    ready.append(buf, static_cast<size_t>(n));
  }
  httplib::Client client("127.0.0.1", port);
  const int pid = (*proc)->pid();
  int frames = 0;
  long rssAfter10 = 0, rssAfter100 = 0;
  for (auto _ : state) {
    auto r = client.Get("/call/share/frame?window=editor");
    if (!r || r->status != 200) {
      state.SkipWithError("frame failed");
      break;
    }
    // Memory is sampled after frames 10 and 100; a counter stays 0 if the run stops before
    // reaching that frame.
    if (++frames == 10) rssAfter10 = testsupport::procStatusField(pid, "VmRSS");
    if (frames == 100) rssAfter100 = testsupport::procStatusField(pid, "VmRSS");
  }
  // kIsRate divides the frame count by the elapsed time, giving frames per second.
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["program_rss_kb_after_10"] = static_cast<double>(rssAfter10);
  state.counters["program_rss_kb_after_100"] = static_cast<double>(rssAfter100);
  state.counters["program_rss_kb_end"] = static_cast<double>(testsupport::procStatusField(pid, "VmRSS"));
  state.counters["program_peak_kb"] = static_cast<double>(testsupport::procStatusField(pid, "VmHWM"));
  (*proc)->kill();
  (*proc)->wait();
}
// 1,000 frames: the rate, and the program's memory after 10, 100 and 1,000.
BENCHMARK(BM_ShareFramesHTTP)->Unit(benchmark::kMillisecond)->Iterations(1000)->UseRealTime();

// 1,000 grabs with PNG in one process: resident memory after 10, 100 and
// 1,000 must stay level (every buffer and X resource is released).
void BM_ThousandGrabsMemory(benchmark::State& state) {
  for (auto _ : state) {
    // A single benchmark iteration runs all 1,000 grab-and-encode rounds, with samples at 10, 100
    // and 1,000.
    for (int i = 1; i <= 1000; ++i) {
      auto img = capture::captureDesktop();
      auto png = capture::encodeDesktopPNG(*img);
      benchmark::DoNotOptimize(png);
      if (i == 10) state.counters["rss_kb_after_10"] = static_cast<double>(testsupport::procStatusField(getpid(), "VmRSS"));
      if (i == 100) state.counters["rss_kb_after_100"] = static_cast<double>(testsupport::procStatusField(getpid(), "VmRSS"));
    }
    state.counters["rss_kb_after_1000"] = static_cast<double>(testsupport::procStatusField(getpid(), "VmRSS"));
    state.counters["peak_kb"] = static_cast<double>(testsupport::procStatusField(getpid(), "VmHWM"));
  }
}
BENCHMARK(BM_ThousandGrabsMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The display size matches the 1920x1080 picture that paintDesktop draws.
  testsupport::Xvfb x(1920, 1080);
  if (!x.ok()) {
    std::fprintf(stderr, "capture_bench: %s\n", x.why().c_str());
    return 1;
  }
  gX = &x;
  // DISPLAY is set so that code opening the default display, and child processes inheriting the
  // environment, use the private server.
  setenv("DISPLAY", x.name().c_str(), 1);
  char tmpl[] = "/tmp/morva-capture-bench-XXXXXX";
  gDir = mkdtemp(tmpl);
  // The desktop is painted once, before any benchmark runs, so every grab sees the same picture.
  paintDesktop(x);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removes the PNG outputs and the program's home directory.
  fs::remove_all(gDir);
  return 0;
}
