// Screen capture figures at 1920x1080 on a private Xvfb whose whole screen a
// separate drawing process repaints about sixty times a second:
//  - grab + ARGB->I420 conversion per frame (wall and CPU), and each alone;
//  - ScreenCapturer end to end: fps delivered to a sink, CPU per frame of
//    this process and of the X server;
//  - a still screen after the five-second window: CPU in % of a core.
#include <X11/Xlib.h>
#include <libyuv/convert.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "capture/desktopcapturer.h"
#include "desktop/screen_grabber.h"
#include "testing/processes.h"
#include "testing/x_server.h"

namespace {

using namespace deskhelp;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// User plus system time of all threads in this process. RUSAGE_SELF leaves out children, so
// neither the drawing process nor the X server is counted.
double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Resident memory of this process in kB; 0 if the line is not found.
long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Repaints the whole screen with alternating colours until killed.
[[noreturn]] void DrawForever(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  // _exit, not exit: this is a forked child, which must not run the parent's exit handlers or
  // flush its copied output buffers.
  if (!display) _exit(1);
  Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  for (unsigned i = 0;; ++i) {
    XSetForeground(display, gc, (i & 1) ? 0x3060a0 : 0xa06030);
    XFillRectangle(display, root, gc, 0, 0, kWidth, kHeight);
    // Waits until the server has handled the fill, so that requests do not pile up and a slow
    // server simply lowers the repaint rate.
    XSync(display, False);
    usleep(16000);
  }
}

// Counts good frames and those with a changed region, and converts each one if asked. The counters
// are plain ints, and GrabLoop reads them right after its last CaptureFrame, so results must
// arrive on the calling thread before that call returns.
class Converter : public desktop::ScreenGrabber::Callback {
 public:
  void OnCaptureResult(desktop::ScreenGrabber::Result result,
                       std::unique_ptr<desktop::Frame> frame) override {
    if (result != desktop::ScreenGrabber::Result::SUCCESS) return;
    ++frames;
    if (!frame->updated_region().IsEmpty()) ++changed;
    if (!convert) return;
    auto buffer = rtcengine::I420Buffer::Create(frame->width(), frame->height());
    libyuv::ARGBToI420(frame->data(), frame->stride(), buffer->MutableDataY(), buffer->StrideY(),
                       buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(),
                       buffer->StrideV(), frame->width(), frame->height());
  }
  bool convert = true;
  int frames = 0;
  int changed = 0;
};

class CountingSink : public rtcengine::VideoSinkInterface {
 public:
  void OnFrame(const rtcengine::VideoFrame&) override { ++frames; }
  // Atomic because main reads the count while the capturer is still delivering.
  std::atomic<int> frames{0};
};

struct Cpu {
  double self_ms;
  double server_ms;
};

Cpu CpuNow(pid_t server) { return {ProcessCpuMs(), test::CpuMs(server)}; }

// Grabs back to back with no pacing and prints averages. The divisor is the number of frames
// received, not of passes: if 300 passes yield 290 frames, the cost of the failed ten is spread
// over the 290.
void GrabLoop(desktop::ScreenGrabber* grabber, Converter* converter, pid_t server, int passes,
              const char* what) {
  // One Converter serves several loops, so each starts from zero.
  converter->frames = converter->changed = 0;
  const Cpu cpu0 = CpuNow(server);
  const auto start = Clock::now();
  for (int i = 0; i < passes; ++i) grabber->CaptureFrame();
  const double wall = MsSince(start);
  const Cpu cpu1 = CpuNow(server);
  const int n = converter->frames;
  std::printf(
      "%-34s %6.2f ms wall/frame  %6.2f ms CPU/frame (+ X server %5.2f)  [%d frames, %d changed]\n",
      what, wall / n, (cpu1.self_ms - cpu0.self_ms) / n, (cpu1.server_ms - cpu0.server_ms) / n, n,
      converter->changed);
}

}  // namespace

int main() {
  auto xvfb = test::Xvfb::Start(kWidth, kHeight);
  if (!xvfb) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  const pid_t server = xvfb->pid();
  // Forked before any thread exists in this process.
  const pid_t drawer = fork();
  if (drawer == 0) DrawForever(xvfb->display());
  kill(drawer, SIGSTOP);

  std::printf("capture at %dx%d on Xvfb %s, screen repainted whole every ~16 ms\n", kWidth, kHeight,
              xvfb->display().c_str());
  desktop::CaptureOptions options;
  options.display_name = xvfb->display();
  options.set_detect_updated_region(true);
  kill(drawer, SIGCONT);
  usleep(100000);
  // What the drawing alone costs the X server, to tell it apart below.
  double drawing_server_percent = 0;
  {
    const Cpu cpu0 = CpuNow(server);
    const auto start = Clock::now();
    usleep(2'000'000);
    drawing_server_percent = (CpuNow(server).server_ms - cpu0.server_ms) / MsSince(start) * 100;
    std::printf("X server drawing alone: %4.1f%% of a core (not counted below)\n",
                drawing_server_percent);
  }
  {
    // Every pass a real grab: change detection off, so no pass is skipped.
    desktop::CaptureOptions always = options;
    always.set_detect_updated_region(false);
    auto grabber = desktop::ScreenGrabber::Create(always);
    Converter converter;
    grabber->Start(&converter);
    converter.convert = false;
    GrabLoop(grabber.get(), &converter, server, 300, "grab only (XShm)");
    converter.convert = true;
    GrabLoop(grabber.get(), &converter, server, 300, "grab + ARGBToI420 (fresh buffer)");

    // Conversion alone, from one grabbed frame.
    auto frame = desktop::Frame::Create({kWidth, kHeight});
    const double cpu0 = ProcessCpuMs();
    const auto start = Clock::now();
    constexpr int kConversions = 200;
    for (int i = 0; i < kConversions; ++i) {
      auto buffer = rtcengine::I420Buffer::Create(kWidth, kHeight);
      libyuv::ARGBToI420(frame->data(), frame->stride(), buffer->MutableDataY(), buffer->StrideY(),
                         buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(),
                         buffer->StrideV(), kWidth, kHeight);
    }
    std::printf("%-34s %6.2f ms wall/frame  %6.2f ms CPU/frame\n", "ARGBToI420 alone",
                MsSince(start) / kConversions, (ProcessCpuMs() - cpu0) / kConversions);
  }

  {
    // End to end through ScreenCapturer, as the engine would drive it.
    CountingSink sink;
    ScreenCapturer capturer(options);
    capturer.AddOrUpdateSink(&sink, 0);
    capturer.Start(
        {kWidth, kHeight, rtcengine::VideoFormat::FpsToInterval(60), rtcengine::FOURCC_I420});
    usleep(500000);
    const int frames0 = sink.frames;
    const Cpu cpu0 = CpuNow(server);
    const auto start = Clock::now();
    sleep(4);
    const double wall = MsSince(start);
    const Cpu cpu1 = CpuNow(server);
    const int n = sink.frames - frames0;
    std::printf(
        "ScreenCapturer, changing screen:   %5.1f fps delivered, %5.2f ms CPU/frame "
        "(+ X server %5.2f), %4.1f%% + %4.1f%% of a core\n",
        n * 1000.0 / wall, (cpu1.self_ms - cpu0.self_ms) / n, (cpu1.server_ms - cpu0.server_ms) / n,
        (cpu1.self_ms - cpu0.self_ms) / wall * 100, (cpu1.server_ms - cpu0.server_ms) / wall * 100);
    capturer.Stop();
  }

  {
    // Memory over capturers made and destroyed one after another, as one
    // per session would be.
    std::vector<long> rss;
    for (int i = 0; i < 20; ++i) {
      CountingSink sink;
      auto capturer = std::make_unique<ScreenCapturer>(options);
      capturer->AddOrUpdateSink(&sink, 0);
      capturer->Start(
          {kWidth, kHeight, rtcengine::VideoFormat::FpsToInterval(60), rtcengine::FOURCC_I420});
      usleep(300000);
      capturer.reset();
      rss.push_back(RssKb());
    }
    std::printf(
        "RSS after capturer 1, 3, 20 (each ~300 ms on a changing screen): %.1f, %.1f, "
        "%.1f MB\n",
        rss[0] / 1024.0, rss[2] / 1024.0, rss[19] / 1024.0);
  }

  kill(drawer, SIGKILL);
  waitpid(drawer, nullptr, 0);

  {
    // Still screen: past the five-second window only grabs and change checks.
    CountingSink sink;
    ScreenCapturer capturer(options);
    capturer.AddOrUpdateSink(&sink, 0);
    capturer.Start(
        {kWidth, kHeight, rtcengine::VideoFormat::FpsToInterval(60), rtcengine::FOURCC_I420});
    usleep(5'200'000);
    const int frames0 = sink.frames;
    const Cpu cpu0 = CpuNow(server);
    const auto start = Clock::now();
    sleep(3);
    const double wall = MsSince(start);
    const Cpu cpu1 = CpuNow(server);
    std::printf(
        "ScreenCapturer, still screen >5 s: %d frames, %4.2f%% of a core (+ X server "
        "%4.2f%%)\n",
        sink.frames - frames0, (cpu1.self_ms - cpu0.self_ms) / wall * 100,
        (cpu1.server_ms - cpu0.server_ms) / wall * 100);
    capturer.Stop();
  }
  return 0;
}
