// Streaming figures at 1920x1080: the host's engine and ScreenCapturer send
// a private Xvfb screen, which a separate process repaints whole about
// sixty times a second, to the test supporter page in Chromium; Chromium's
// own getDisplayMedia of the same display is sent to the same supporter in
// alternating sessions for comparison.
//
// Printed: offer to first decoded frame, fps sent by the sender and
// decoded by the supporter, sender CPU in cores and per frame, encoder
// thread CPU per frame (H.264, VP8), a still screen after five seconds, and
// host RSS after each of 20 sessions in one process.
#include <X11/Xlib.h>
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/allocator.h"
#include "capture/desktopcapturer.h"
#include "rtc/peer_connection_interface.h"
#include "rtc/tests/test_host.h"
#include "testing/node_process.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/x_server.h"

namespace deskhelp::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::CpuMs;
using test::NodeProcess;
using test::TreeCpuMs;

// The screen's size: 1920x1080 unless STREAM_BENCH_SIZE=WxH says otherwise.
int kWidth = 1920;
int kHeight = 1080;
constexpr int kRssSessions = 20;
constexpr int kMeasureMs = 5000;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// CPU of this process's threads whose name starts with `prefix`, by thread.
std::map<pid_t, double> ThreadCpuMs(const std::string& prefix) {
  std::map<pid_t, double> result;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      const pid_t tid = std::atoi(entry->d_name);
      if (tid <= 0) continue;
      const std::string base = "/proc/self/task/" + std::to_string(tid);
      std::string comm = ReadFile(base + "/comm");
      if (comm.rfind(prefix, 0) != 0) continue;
      result[tid] = CpuMs(base + "/stat");
    }
    closedir(dir);
  }
  return result;
}

double ThreadCpuDelta(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
  double total = 0;
  for (const auto& [tid, cpu] : after) {
    auto it = before.find(tid);
    total += cpu - (it == before.end() ? 0 : it->second);
  }
  return total;
}

int OpenFds() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

int Threads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

long RssKb() {
  std::istringstream in(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// With STREAM_BENCH_SCENE=object only a 64x64 square moves over a still
// screen; otherwise the whole screen is repainted.
bool SmallObjectScene() {
  const char* scene = std::getenv("STREAM_BENCH_SCENE");
  return scene && std::string(scene) == "object";
}

// Repaints the whole screen with alternating colours until killed, or moves
// a small square (SmallObjectScene).
[[noreturn]] void DrawForever(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) _exit(1);
  Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  if (SmallObjectScene()) {
    XSetForeground(display, gc, 0x3060a0);
    XFillRectangle(display, root, gc, 0, 0, kWidth, kHeight);
    for (unsigned i = 0;; ++i) {
      const int x = (i * 4) % (kWidth - 64), y = kHeight / 2 - 32;
      XSetForeground(display, gc, 0x3060a0);
      XFillRectangle(display, root, gc, x - 4, y, 4, 64);  // where it was
      XSetForeground(display, gc, 0xffffff - i % 64);
      XFillRectangle(display, root, gc, x, y, 64, 64);
      XSync(display, False);
      usleep(16000);
    }
  }
  for (unsigned i = 0;; ++i) {
    XSetForeground(display, gc, (i & 1) ? 0x3060a0 : 0xa06030);
    XFillRectangle(display, root, gc, 0, 0, kWidth, kHeight);
    // A moving bar, so that consecutive frames differ in more than colour.
    XSetForeground(display, gc, 0xffffff);
    XFillRectangle(display, root, gc, (i * 17) % kWidth, 0, 40, kHeight);
    XSync(display, False);
    usleep(16000);
  }
}

// ScreenCapturer with a count of the frames it hands to the engine.
class CountingCapturer : public rtcengine::VideoCapturer, public rtcengine::VideoSinkInterface {
 public:
  CountingCapturer(const desktop::CaptureOptions& options, std::atomic<int>* delivered)
      : inner_(options), delivered_(delivered) {
    SetSupportedFormats(*inner_.GetSupportedFormats());
  }
  ~CountingCapturer() override {
    inner_.Stop();
    inner_.RemoveSink(this);
  }
  rtcengine::CaptureState Start(const rtcengine::VideoFormat& format) override {
    inner_.AddOrUpdateSink(this, 0);
    const rtcengine::CaptureState state = inner_.Start(format);
    SetCaptureState(state);
    return state;
  }
  void Stop() override {
    inner_.Stop();
    SetCaptureState(rtcengine::CS_STOPPED);
  }
  bool IsRunning() override { return inner_.IsRunning(); }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) override {
    return inner_.GetPreferredFourccs(fourccs);
  }
  void OnFrame(const rtcengine::VideoFrame& frame) override {
    delivered_->fetch_add(1);
    rtcengine::VideoCapturer::OnFrame(frame, frame.width(), frame.height());
  }

 private:
  ScreenCapturer inner_;
  std::atomic<int>* delivered_;
};

struct Window5s {
  double first_frame_ms = -1;
  double fps_delivered = 0;
  double fps_decoded = 0;
  double cores = 0;          // sender process (tree) CPU in cores
  double cpu_per_frame = 0;  // sender CPU ms per decoded frame
  double encoder_ms_per_frame = -1;
  std::string codec;
  int width = 0, height = 0;
};

class Bench {
 public:
  bool Start() {
    xvfb_ = test::Xvfb::Start(kWidth, kHeight);
    if (!xvfb_) return false;
    drawer_ = fork();  // before any thread of this process exists
    if (drawer_ == 0) DrawForever(xvfb_->display());
    supporter_ = std::make_unique<NodeProcess>(
        std::string(DESKHELP_SOURCE_DIR) + "/tools/supporter/driver.js", std::vector<std::string>{},
        [this](const Json::Value& e) { OnSupporterEvent(e); });
    if (!supporter_->Start()) return false;
    rtcengine::InitializeSSL();
    return true;
  }

  ~Bench() {
    chromium_.reset();
    supporter_.reset();
    rtcengine::CleanupSSL();
    if (drawer_ > 0) {
      kill(drawer_, SIGKILL);
      waitpid(drawer_, nullptr, 0);
    }
  }

  void SetDrawing(bool on) { kill(drawer_, on ? SIGCONT : SIGSTOP); }

  // One session with the host's engine. `measure_ms` > 0 measures a window
  // that long after the first frame; `still_after_ms` > 0 stops drawing and
  // measures host CPU once the capturer is that old.
  Window5s HostSession(const std::string& codec, int measure_ms, int still_after_ms = 0) {
    Window5s w;
    std::atomic<int> delivered{0};
    test::TestHost host(
        [this](const std::string& text) { supporter_->CallAsync("receive", text); });
    SetRoute([&host](const std::string& text) { host.OnSupporterText(text); });
    rtcengine::PeerConnectionInterface::RTCConfiguration configuration;
    configuration.loopback_candidates = true;
    desktop::CaptureOptions capture;
    capture.display_name = xvfb_->display();
    const auto constructed = Clock::now();
    if (!host.Start(configuration, std::make_unique<CountingCapturer>(capture, &delivered))) {
      std::fprintf(stderr, "host did not start\n");
      SetRoute(nullptr);
      return w;
    }
    w = RunSupporter(codec, measure_ms, &delivered, getpid(), still_after_ms, constructed);
    supporter_->Call("close");
    SetRoute(nullptr);
    host.TearDown();
    return w;
  }

  Window5s ChromiumSession(int measure_ms) {
    Window5s w;
    if (!chromium_) {
      chromium_ = std::make_unique<NodeProcess>(
          std::string(DESKHELP_SOURCE_DIR) + "/bench/lib/chromium_sender.js",
          std::vector<std::string>{"DISPLAY=" + xvfb_->display()}, [this](const Json::Value& e) {
            if (e["type"].asString() == "signal") supporter_->CallAsync("receive", e["text"]);
          });
      if (!chromium_->Start() || !chromium_->Call("start").asBool()) {
        std::fprintf(stderr, "Chromium's screen sharing did not start\n");
        chromium_.reset();
        return w;
      }
    }
    SetRoute([this](const std::string& text) { chromium_->CallAsync("receive", text); });
    w = RunSupporter("", measure_ms, nullptr, chromium_->pid(), 0, Clock::now());
    supporter_->Call("close");
    chromium_->Call("close");
    SetRoute(nullptr);
    return w;
  }

  const std::string& display() const { return xvfb_->display(); }

 private:
  void SetRoute(std::function<void(const std::string&)> route) {
    std::lock_guard lock(route_mutex_);
    route_ = std::move(route);
  }
  void OnSupporterEvent(const Json::Value& event) {
    if (event["type"].asString() != "signal") return;
    std::lock_guard lock(route_mutex_);
    if (route_) route_(event["text"].asString());
  }

  Json::Value Stats() { return supporter_->Call("stats"); }

  Window5s RunSupporter(const std::string& codec, int measure_ms, std::atomic<int>* delivered,
                        pid_t sender, int still_after_ms, Clock::time_point constructed) {
    Window5s w;
    Json::Value start;
    start["loopbackOnly"] = true;
    if (!codec.empty()) start["codecs"].append(codec);
    const auto offered = Clock::now();
    if (!supporter_->Call("start", start).asBool()) return w;
    Json::Value stats;
    while (MsSince(offered) < 20000) {
      stats = Stats();
      if (stats["framesDecoded"].asInt() > 0) {
        w.first_frame_ms = MsSince(offered);
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (w.first_frame_ms < 0 || measure_ms <= 0) return w;
    if (still_after_ms > 0) {
      SetDrawing(false);
      std::this_thread::sleep_until(constructed + milliseconds(still_after_ms));
    } else {
      std::this_thread::sleep_for(milliseconds(1000));  // past the start-up
    }

    const auto t0 = Clock::now();
    const Json::Value s0 = Stats();
    const double cpu0 = sender == getpid() ? CpuMs(sender) : TreeCpuMs(sender);
    const auto enc0 = ThreadCpuMs("queue");
    const int delivered0 = delivered ? delivered->load() : 0;
    const Json::Value c0 = delivered ? Json::Value() : chromium_->Call("stats");
    std::this_thread::sleep_for(milliseconds(measure_ms));
    const Json::Value s1 = Stats();
    const double cpu1 = sender == getpid() ? CpuMs(sender) : TreeCpuMs(sender);
    const auto enc1 = ThreadCpuMs("queue");
    const int delivered1 = delivered ? delivered->load() : 0;
    const Json::Value c1 = delivered ? Json::Value() : chromium_->Call("stats");
    const double wall = MsSince(t0);
    if (still_after_ms > 0) SetDrawing(true);

    const double frames_delivered = delivered
                                        ? delivered1 - delivered0
                                        : c1["framesSent"].asDouble() - c0["framesSent"].asDouble();
    const double frames_decoded = s1["framesDecoded"].asDouble() - s0["framesDecoded"].asDouble();
    w.fps_delivered = frames_delivered * 1000 / wall;
    w.fps_decoded = frames_decoded * 1000 / wall;
    w.cores = (cpu1 - cpu0) / wall;
    // Per frame that reached the supporter: frames the encoder had no time
    // for cost little, so counting them would flatter a slow sender.
    w.cpu_per_frame = frames_decoded > 0 ? (cpu1 - cpu0) / frames_decoded : 0;
    if (delivered && frames_decoded > 0) {
      w.encoder_ms_per_frame = ThreadCpuDelta(enc0, enc1) / frames_decoded;
    } else if (!delivered) {
      // Chromium's own figure: time spent encoding, per encoded frame.
      const double encode_s = c1["totalEncodeTime"].asDouble() - c0["totalEncodeTime"].asDouble();
      const double encoded = c1["framesEncoded"].asDouble() - c0["framesEncoded"].asDouble();
      if (encoded > 0) w.encoder_ms_per_frame = encode_s * 1000 / encoded;
    }
    w.codec = s1["codec"].asString();
    w.width = s1["frameWidth"].asInt();
    w.height = s1["frameHeight"].asInt();
    return w;
  }

  std::unique_ptr<test::Xvfb> xvfb_;
  pid_t drawer_ = -1;
  std::unique_ptr<NodeProcess> supporter_;
  std::unique_ptr<NodeProcess> chromium_;
  std::mutex route_mutex_;
  std::function<void(const std::string&)> route_;
};

void Print(const char* who, const Window5s& w) {
  std::printf(
      "%-24s first frame %5.0f ms | %5.1f fps out, %5.1f fps decoded (%s %dx%d) | "
      "%4.2f cores, %5.1f ms CPU/frame, encoder %5.1f ms/frame\n",
      who, w.first_frame_ms, w.fps_delivered, w.fps_decoded, w.codec.c_str(), w.width, w.height,
      w.cores, w.cpu_per_frame, w.encoder_ms_per_frame);
  std::fflush(stdout);
}

}  // namespace
}  // namespace deskhelp::bench

int main(int argc, char** argv) {
  using namespace deskhelp::bench;
  // Optional: number of RSS sessions and of measuring rounds (for quick runs).
  const int sessions = argc > 1 ? std::atoi(argv[1]) : kRssSessions;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (const char* size = std::getenv("STREAM_BENCH_SIZE")) {
    if (std::sscanf(size, "%dx%d", &kWidth, &kHeight) != 2 || kWidth < 16 || kHeight < 16) {
      std::fprintf(stderr, "STREAM_BENCH_SIZE=%s is not WIDTHxHEIGHT\n", size);
      return 2;
    }
  }
  // STREAM_BENCH_NO_CHROMIUM=1 leaves out Chromium's own sender (quicker runs).
  const char* no_chromium = std::getenv("STREAM_BENCH_NO_CHROMIUM");
  const bool with_chromium = !(no_chromium && std::string(no_chromium) == "1");
  // As the host program does at start, so that RSS and first frames here
  // are what the host would show.
  deskhelp::RestartWithHugePagesForLargeBlocks(argv);
  deskhelp::SetUpAllocatorForStreaming();
  Bench bench;
  if (!bench.Start()) {
    std::fprintf(stderr, "cannot start Xvfb or the supporter page\n");
    return 1;
  }
  std::printf("streaming %dx%d from Xvfb %s, %s every ~16 ms\n", kWidth, kHeight,
              bench.display().c_str(),
              SmallObjectScene() ? "a 64x64 square moving" : "screen repainted whole");
  for (const char* setting :
       {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
    if (const char* value = std::getenv(setting)) std::printf("%s=%s\n", setting, value);
  }
  std::printf(
      "fps out: frames the host's capturer hands to the engine, or Chromium's framesSent.\n"
      "CPU: this whole process for the host (capture, conversion, encoding, transport); the\n"
      "whole process tree for Chromium; per frame = per frame decoded at the supporter.\n"
      "encoder: the host's encoder streaming threads per decoded frame; Chromium's own\n"
      "totalEncodeTime per encoded frame.\n\n");

  std::printf("RSS over %d host sessions (H.264) in one process:\n", sessions);
  std::vector<long> rss;
  std::vector<double> first_frames;
  for (int i = 1; i <= sessions; ++i) {
    Window5s w = bench.HostSession("H264", 0);
    rss.push_back(RssKb());
    first_frames.push_back(w.first_frame_ms);
    // In use by the program vs. held by malloc but free: tells a leak from
    // memory the allocator keeps.
    const struct mallinfo2 heap = mallinfo2();
    std::printf(
        "  session %2d: first frame %5.0f ms, RSS %6.1f MB, %d fds, %d threads; malloc in use "
        "%6.1f MB, free but held %6.1f MB, %zu mmapped chunks\n",
        i, w.first_frame_ms, rss.back() / 1024.0, OpenFds(), Threads(),
        (heap.uordblks + heap.hblkhd) / 1048576.0, heap.fordblks / 1048576.0, heap.hblks);
    std::fflush(stdout);
  }
  double worst_later = 0;
  for (size_t i = 1; i < first_frames.size(); ++i)
    worst_later = std::max(worst_later, first_frames[i]);
  if (rss.size() >= 3) {
    std::printf("  RSS session 3 -> %d: %+.1f MB; slowest first frame after session 1: %.0f ms\n",
                sessions, (rss.back() - rss[2]) / 1024.0, worst_later);
  }
  std::printf("\n");

  std::printf("Changing screen, %d ms windows, alternating senders:\n", kMeasureMs);
  Window5s h264, vp8, chromium;
  for (int round = 0; round < rounds; ++round) {
    h264 = bench.HostSession("H264", kMeasureMs);
    Print("host H.264", h264);
    vp8 = bench.HostSession("VP8", kMeasureMs);
    Print("host VP8", vp8);
    if (with_chromium) {
      chromium = bench.ChromiumSession(kMeasureMs);
      Print("Chromium getDisplayMedia", chromium);
    }
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf(
      "\nhost/Chromium ratios (last round): H.264 fps decoded %.2f, cores %.2f, CPU/frame "
      "%.2f, first frame %.2f; VP8 fps decoded %.2f, cores %.2f, CPU/frame %.2f\n",
      ratio(h264.fps_decoded, chromium.fps_decoded), ratio(h264.cores, chromium.cores),
      ratio(h264.cpu_per_frame, chromium.cpu_per_frame),
      ratio(h264.first_frame_ms, chromium.first_frame_ms),
      ratio(vp8.fps_decoded, chromium.fps_decoded), ratio(vp8.cores, chromium.cores),
      ratio(vp8.cpu_per_frame, chromium.cpu_per_frame));

  Window5s still = bench.HostSession("H264", 3000, /*still_after_ms=*/6000);
  std::printf(
      "\nStill screen, host H.264, from 6 s after the capturer was made: %.2f%% of a "
      "core, %.1f fps decoded\n",
      still.cores * 100, still.fps_decoded);
  return 0;
}
