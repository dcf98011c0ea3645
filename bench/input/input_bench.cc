// Remote input end to end: from the supporter page's send on its data
// channel to the event in an X client on the host. The Conductor runs in
// this process with the real engine, screen capture and signaling client;
// the bundled signaling server and a Chromium supporter
// (tools/supporter/session_driver.js) complete the session on loopback; a
// private Xvfb carries the events to a listening window.
//
// usage: input_bench [messages=10000] [interval_ms=4]
//
// Printed: latency p50/p90/p99/max over all messages and per kind, messages
// lost, and the host's CPU per message (this process without the listening
// thread, against an idle window of the same session), with the X server's
// beside it and the threads that did the work.
#include <json/json.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "desktop/input_injector.h"
#include "session/conductor.h"
#include "session/tests/recording_browser.h"
#include "testing/processes.h"
#include "testing/signaling_server.h"
#include "testing/supporter.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/x_client.h"
#include "testing/x_server.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace deskhelp::bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mf = desktop::mouse_flags;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kP99TargetMs = 2.0;
constexpr unsigned kKeyA = 38;  // X keycode of scan code 0x1E under evdev

int64_t WallMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// ---- what is sent, and the event each message must cause --------------------

enum class Kind { kMove, kKey, kButton, kWheel, kUnicode };
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kMove:
      return "move";
    case Kind::kKey:
      return "scan code";
    case Kind::kButton:
      return "button";
    case Kind::kWheel:
      return "wheel";
    case Kind::kUnicode:
      return "unicode";
  }
  return "?";
}

struct Expected {
  Kind kind;
  int type;          // X event type
  unsigned detail;   // keycode or button; 0: any keycode but kKeyA (unicode)
  int x = 0, y = 0;  // root position of a move
};

struct Message {
  std::string text;
  Expected expected;
};

using test::CpuMs;
using test::Mouse;
using test::Scan;

// A supporter's mix, in a cycle of ten: moves (each to a new pixel), a key
// pressed and released, a left click, a wheel notch and a typed character.
std::vector<Message> MakeMessages(int count) {
  std::vector<Message> messages;
  int k = 0;
  auto move = [&] {
    ++k;
    const int x = (k * 37) % kWidth, y = (k * 53) % kHeight;
    messages.push_back(
        {Mouse(x, y, mf::kMove | mf::kAbsolute), {Kind::kMove, MotionNotify, 0, x, y}});
  };
  while (static_cast<int>(messages.size()) < count) {
    switch (messages.size() % 10) {
      case 0:
      case 5:
      case 8:
      case 9:
        move();
        break;
      case 1:
        messages.push_back({Scan(0x1E, true), {Kind::kKey, KeyPress, kKeyA}});
        break;
      case 2:
        messages.push_back({Scan(0x1E, false), {Kind::kKey, KeyRelease, kKeyA}});
        break;
      case 3:
        messages.push_back({Mouse(0, 0, mf::kLeftDown), {Kind::kButton, ButtonPress, 1}});
        break;
      case 4:
        messages.push_back({Mouse(0, 0, mf::kLeftUp), {Kind::kButton, ButtonRelease, 1}});
        break;
      case 6:
        messages.push_back({Mouse(0, 0, mf::kWheel, 120), {Kind::kWheel, ButtonPress, 4}});
        break;
      case 7:
        messages.push_back({"{\"type\":\"keyboard\",\"unicodeKey\":233}",  // é
                            {Kind::kUnicode, KeyPress, 0}});
        break;
    }
  }
  return messages;
}

// ---- the listening X client ---------------------------------------------------

struct Event {
  int type;
  unsigned detail;
  int x, y;
  int64_t at_us;  // when this client read it, wall clock
};

// A full-screen window with the focus; a thread reads its events as they
// come and stamps each one.
class Listener {
 public:
  explicit Listener(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    const Window window =
        XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(dpy_, window);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, window, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { Run(); });
  }
  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  pid_t tid() const { return tid_; }
  std::vector<Event> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  void Run() {
    tid_ = static_cast<pid_t>(syscall(SYS_gettid));
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    while (!stop_) {
      if (XPending(dpy_) == 0) {
        poll(&fd, 1, 20);
        continue;
      }
      XEvent event;
      XNextEvent(dpy_, &event);
      const int64_t at = WallMicros();
      Event e{event.type, 0, 0, 0, at};
      if (event.type == KeyPress || event.type == KeyRelease) {
        e.detail = event.xkey.keycode;
      } else if (event.type == ButtonPress || event.type == ButtonRelease) {
        e.detail = event.xbutton.button;
      } else if (event.type == MotionNotify) {
        e.x = event.xmotion.x_root;
        e.y = event.xmotion.y_root;
      } else {
        continue;
      }
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    }
  }

  Display* dpy_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> tid_{0};
  std::mutex mutex_;
  std::vector<Event> events_;
};

// ---- CPU ------------------------------------------------------------------------

// CPU ms of each thread of this process, by thread id, with its name.
struct ThreadCpu {
  std::string name;
  double ms;
};
std::map<pid_t, ThreadCpu> Threads() {
  std::map<pid_t, ThreadCpu> threads;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(entry.path().filename().string());
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads[tid] = {name, CpuMs((entry.path() / "stat").string())};
  }
  return threads;
}

struct CpuWindow {
  double host_ms = 0;  // every thread but the listener's
  double x_ms = 0;
  std::map<std::string, double> by_name;
};
CpuWindow Difference(const std::map<pid_t, ThreadCpu>& before,
                     const std::map<pid_t, ThreadCpu>& after, double x_before, double x_after,
                     pid_t listener) {
  CpuWindow window;
  for (const auto& [tid, thread] : after) {
    if (tid == listener) continue;
    auto found = before.find(tid);
    const double used = thread.ms - (found == before.end() ? 0 : found->second.ms);
    window.host_ms += used;
    window.by_name[thread.name] += used;
  }
  window.x_ms = x_after - x_before;
  return window;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  return values[index];
}

void PrintLatencies(const char* label, const std::vector<double>& ms) {
  std::printf("  %-10s %6zu   p50 %6.3f   p90 %6.3f   p99 %6.3f   max %7.3f ms\n", label, ms.size(),
              Percentile(ms, 0.5), Percentile(ms, 0.9), Percentile(ms, 0.99),
              ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()));
}

double LoadAverage() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

int Run(int count, double interval_ms) {
  std::printf("input_bench: %d messages, one every %.1f ms; load average %.2f\n", count,
              interval_ms, LoadAverage());
  auto xvfb = test::Xvfb::Start(kWidth, kHeight);
  if (!xvfb) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  test::SetKeyboardLayout(xvfb->display(), "us");
  Listener listener(xvfb->display());
  if (!listener.ok()) return 1;

  test::TempDir dir;
  test::SignalingServer server(dir.path());
  if (server.port() < 0) {
    std::fprintf(stderr, "the signaling server did not start\n");
    return 1;
  }
  setenv("SSL_CERT_FILE", server.ca().c_str(), 1);
  setenv("DESKHELP_RTC_LOOPBACK", "1", 1);
  rtcengine::InitializeSSL();
  int exit_code = 1;
  {
    PeerConnectionClient client;
    auto browser = std::make_shared<test::RecordingBrowser>();
    auto conductor = Conductor::Create(&client, browser);
    conductor->StartSignaling("wss://localhost", server.port());
    test::SessionSupporter supporter(server.port(), server.ca(), dir.path() + "/supporter.log");
    std::string room;
    test::WaitUntil(
        [&] {
          for (const auto& call : browser->Calls())
            if (call.rfind("onSignedIn('", 0) == 0) room = call.substr(12, call.size() - 14);
          return !room.empty();
        },
        60s);
    Json::Value join;
    join["room"] = room;
    join["name"] = "bench";
    if (room.empty() || !supporter.Start() || !supporter.Call("join", join)["ok"].asBool() ||
        !browser->WaitForCall("onAccessRequested('bench')", 30s)) {
      std::fprintf(stderr, "no access request\n");
      return 1;
    }
    conductor->GrantAccess();
    Json::Value options;
    options["loopbackOnly"] = false;
    if (supporter.WaitFor("granted").isNull() ||
        supporter.Call("start", options) != Json::Value(true) ||
        !test::WaitUntil(
            [&] {
              for (const auto& e : supporter.Events())
                if (e["type"].asString() == "dc-message" &&
                    e["text"].asString().find("resolution") != std::string::npos)
                  return true;
              return false;
            },
            60s)) {
      std::fprintf(stderr, "no session with an open data channel\n");
      return 1;
    }
    // Past the capture's first five seconds, in which it sends a still
    // screen's every picture: the idle window before the sending would
    // count that encoding as what the host does anyway.
    std::this_thread::sleep_for(6s);
    listener.Take();
    const std::string x_stat = "/proc/" + std::to_string(xvfb->pid()) + "/stat";
    auto idle_window = [&](int ms) {
      const auto before = Threads();
      const double x_before = CpuMs(x_stat);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return Difference(before, Threads(), x_before, CpuMs(x_stat), listener.tid());
    };

    const std::vector<Message> messages = MakeMessages(count);
    Json::Value paced;
    for (const auto& m : messages) paced["texts"].append(m.text);
    paced["intervalMs"] = interval_ms;
    const int send_ms = static_cast<int>(count * interval_ms);

    // Idle windows of the same session before and after, for what the host
    // does anyway (capture, encoding, transport).
    const int idle_ms = std::min(send_ms, 10000) / 2;
    const CpuWindow idle_before = idle_window(idle_ms);

    const auto threads0 = Threads();
    const double x0 = CpuMs(x_stat);
    const Json::Value sent = supporter.Call("paced", paced, send_ms + 60000);
    // The last events may still be on their way.
    const size_t least = messages.size();
    test::WaitUntil([&] { return listener.Count() >= least; }, 5s);
    std::this_thread::sleep_for(200ms);
    const CpuWindow busy = Difference(threads0, Threads(), x0, CpuMs(x_stat), listener.tid());
    const std::vector<Event> events = listener.Take();
    CpuWindow idle = idle_window(idle_ms);
    idle.host_ms += idle_before.host_ms;
    idle.x_ms += idle_before.x_ms;
    for (const auto& [name, ms] : idle_before.by_name) idle.by_name[name] += ms;
    if (!sent.isMember("times") || sent["times"].size() != messages.size()) {
      std::fprintf(stderr, "the supporter could not send: %s\n", sent.toStyledString().c_str());
      return 1;
    }

    // Match each message with the first event after the previous match
    // that it must have caused.
    std::map<Kind, std::vector<double>> by_kind;
    std::vector<double> all;
    size_t next = 0;
    int lost = 0, negative = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      const Expected& want = messages[i].expected;
      size_t j = next;
      for (; j < events.size(); ++j) {
        const Event& e = events[j];
        if (e.type != want.type) continue;
        if (want.kind == Kind::kMove && (e.x != want.x || e.y != want.y)) continue;
        if (want.kind == Kind::kUnicode ? e.detail == kKeyA : e.detail != want.detail) continue;
        break;
      }
      if (j == events.size()) {
        ++lost;
        continue;
      }
      next = j + 1;
      const double ms =
          (events[j].at_us - sent["times"][static_cast<int>(i)].asDouble() * 1000) / 1000.0;
      if (ms < 0) ++negative;
      by_kind[want.kind].push_back(ms);
      all.push_back(ms);
    }

    std::printf("\nLatency, supporter's send to the X client's event (%zu matched, %d lost)\n",
                all.size(), lost);
    PrintLatencies("all", all);
    for (const auto& [kind, ms] : by_kind) PrintLatencies(KindName(kind), ms);
    if (negative) std::printf("  %d negative: the two clocks disagree\n", negative);
    const double p99 = Percentile(all, 0.99);
    std::printf("  target p99 <= %.1f ms: %s\n", kP99TargetMs,
                p99 <= kP99TargetMs ? "met" : "NOT MET");

    const double idle_scale = static_cast<double>(send_ms) / (2 * idle_ms);
    const double host_extra = busy.host_ms - idle.host_ms * idle_scale;
    const double x_extra = busy.x_ms - idle.x_ms * idle_scale;
    std::printf("\nCPU (%.1f s of sending against %.1f s idle before and after, scaled)\n",
                send_ms / 1000.0, 2 * idle_ms / 1000.0);
    std::printf("  host: %.0f ms busy, %.0f ms idle -> %.1f us per message\n", busy.host_ms,
                idle.host_ms, host_extra * 1000 / count);
    std::printf("  X server: %.0f ms busy, %.0f ms idle -> %.1f us per message\n", busy.x_ms,
                idle.x_ms, x_extra * 1000 / count);
    std::vector<std::pair<double, std::string>> top;
    for (const auto& [name, ms] : busy.by_name) {
      const auto found = idle.by_name.find(name);
      top.push_back({ms - (found == idle.by_name.end() ? 0 : found->second * idle_scale), name});
    }
    std::sort(top.rbegin(), top.rend());
    std::printf("  host threads, extra over idle:");
    for (size_t i = 0; i < top.size() && i < 5; ++i)
      std::printf(" %s %.0f ms;", top[i].second.c_str(), top[i].first);
    std::printf("\nload average at end %.2f\n", LoadAverage());
    exit_code = lost == 0 ? 0 : 1;
    supporter.Call("bye");
    browser->WaitForCall("onPeerDisconnected()", 10s);
  }
  rtcengine::CleanupSSL();
  return exit_code;
}

}  // namespace
}  // namespace deskhelp::bench

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const double interval = argc > 2 ? std::atof(argv[2]) : 4.0;
  deskhelp::log::SetStderrThreshold(deskhelp::log::Severity::WARNING);
  return deskhelp::bench::Run(count > 0 ? count : 10000, interval > 0 ? interval : 4.0);
}
