// Whole support sessions through the real host, as a person and a supporter
// would run them: the UI shell (runtime, ClientHandler, Conductor, engine,
// screen capture) in this process with real Chromium for its window, the
// bundled signaling server over TLS, and a Chromium supporter
// (bench_supporter.js) that joins through the server and is granted by the
// Conductor. The 1920x1080 screen moves all the time: a helper X client
// scrolls text on the desktop and drags a window across it.
//
// Printed: offer to the supporter's first frame for each session; host RSS,
// threads and descriptors after each session; decoded fps and CPU per
// decoded frame for host H.264, host VP8 and Chromium's own getDisplayMedia
// (VP8) of the same screen.
#include <fcntl.h>
#include <json/json.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "testing/child_process.h"
#include "testing/node_process.h"
#include "testing/processes.h"
#include "testing/signaling_server.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/x_server.h"
#include "ui/tests/host_fixture.h"
#include "ui/ui_origin.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace deskhelp::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using deskhelp::test::ChildProcess;
using deskhelp::test::Host;
using deskhelp::test::ReadFile;
using deskhelp::test::WaitUntil;
using test::CpuMs;
using test::NodeProcess;
using test::TreeCpuMs;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kHoldMs = 2000;     // streaming after the first frame, memory sessions
constexpr int kWarmUpMs = 1000;   // after the first frame, before a measuring window
constexpr int kMeasureMs = 5000;  // one measuring window

// Targets the figures are held against.
constexpr double kFirstFrameTargetMs = 250;
constexpr double kFpsTarget = 50;
constexpr double kCpuRatioTarget = 0.5;
constexpr double kRssTargetMb = 10;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- /proc ------------------------------------------------------------------

int CountEntries(const char* dir) {
  return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

int OpenFds() { return CountEntries("/proc/self/fd"); }
int Threads() { return CountEntries("/proc/self/task"); }

long RssKb() {
  std::istringstream in(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Threads of a streaming session (engine and capture); none between sessions.
int SessionThreads() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::string name = ReadFile(entry.path().string() + "/comm");
    if (name.rfind("rtc-", 0) == 0 || name.rfind("capture", 0) == 0) ++count;
  }
  return count;
}

// A direct child of this process whose command line holds `text`.
pid_t ChildWith(const std::string& text) {
  for (pid_t child : deskhelp::test::ChildrenOf(getpid()))
    if (deskhelp::test::CommandLineOf(child).find(text) != std::string::npos) return child;
  return -1;
}

// ---- the moving screen ------------------------------------------------------

// A page of text, as an editor or a browser shows it: a line-number gutter,
// paragraphs of words, headings and shaded code blocks. Drawn into the upper
// half of `doc` (width x 2 * height) and copied to the lower half, so that
// any band of `height` rows of it is a seamless view of a scrolling page.
void DrawDocument(Display* display, Pixmap doc, GC gc, XFontStruct* font, int width, int height) {
  static const char* const kWords[] = {
      "session", "the",    "screen",  "frame",    "encoder", "of",     "supporter", "and",
      "to",      "window", "capture", "network",  "a",       "packet", "grant",     "room",
      "is",      "host",   "video",   "when",     "offer",   "answer", "track",     "in",
      "latency", "with",   "cursor",  "keyboard", "for",     "memory", "thread",    "data"};
  const int ascent = font ? font->ascent : 11;
  const int line = (font ? font->ascent + font->descent : 13) + 5;
  const int char_width = font ? font->max_bounds.width : 6;
  XSetForeground(display, gc, 0xFFFFFF);
  XFillRectangle(display, doc, gc, 0, 0, width, 2 * height);
  XSetForeground(display, gc, 0xECEFF4);
  XFillRectangle(display, doc, gc, 0, 0, 64, height);
  uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  int code_lines = 0;
  for (int row = 0, y = 4; y + line <= height; ++row, y += line) {
    const std::string number = std::to_string(row + 1);
    XSetForeground(display, gc, 0x8090A0);
    XDrawString(display, doc, gc, 56 - char_width * static_cast<int>(number.size()), y + ascent,
                number.c_str(), static_cast<int>(number.size()));
    if (code_lines == 0 && next() % 9 == 0) code_lines = 3 + next() % 6;
    const bool heading = code_lines == 0 && next() % 13 == 0;
    if (code_lines > 0) {
      XSetForeground(display, gc, 0xF6F2DC);
      XFillRectangle(display, doc, gc, 72, y, width - 144, line);
      --code_lines;
    }
    if (next() % 7 == 0 && !heading) continue;  // a blank line between paragraphs
    std::string text(code_lines > 0 ? 4 * (next() % 4) : 0, ' ');
    const int columns = (width - 160) / char_width - static_cast<int>(next() % 60);
    while (static_cast<int>(text.size()) < columns) {
      text += kWords[next() % (sizeof(kWords) / sizeof(kWords[0]))];
      text += next() % 11 == 0 ? ". " : " ";
    }
    text.resize(columns);
    XSetForeground(display, gc, heading ? 0x1F5FAF : code_lines > 0 ? 0x7A3E9D : 0x24292E);
    XDrawString(display, doc, gc, 80, y + ascent, text.c_str(), static_cast<int>(text.size()));
    if (heading)  // bold, the way core fonts do it
      XDrawString(display, doc, gc, 81, y + ascent, text.c_str(), static_cast<int>(text.size()));
  }
  XCopyArea(display, doc, doc, gc, 0, 0, width, height, 0, height);
}

// The content of the dragged window: a title bar, text and a button.
Pixmap DrawDialog(Display* display, Window root, GC gc, XFontStruct* font, int width, int height,
                  int depth) {
  Pixmap content = XCreatePixmap(display, root, width, height, depth);
  const int ascent = font ? font->ascent : 11;
  XSetForeground(display, gc, 0xF2F2F2);
  XFillRectangle(display, content, gc, 0, 0, width, height);
  XSetForeground(display, gc, 0x3B4252);
  XFillRectangle(display, content, gc, 0, 0, width, 30);
  XSetForeground(display, gc, 0xFFFFFF);
  const char title[] = "Settings - Display";
  XDrawString(display, content, gc, 12, 6 + ascent, title, sizeof(title) - 1);
  XSetForeground(display, gc, 0x303030);
  for (int i = 0; i < 12; ++i) {
    std::string text = "Option " + std::to_string(i + 1) + ": resolution, scale and refresh rate";
    XDrawString(display, content, gc, 24, 50 + i * 24 + ascent, text.c_str(),
                static_cast<int>(text.size()));
  }
  XSetForeground(display, gc, 0x2E7D32);
  XFillRectangle(display, content, gc, width - 140, height - 52, 120, 36);
  XSetForeground(display, gc, 0xFFFFFF);
  XDrawString(display, content, gc, width - 112, height - 44 + ascent, "Apply", 5);
  XSetForeground(display, gc, 0x606060);
  XDrawRectangle(display, content, gc, 0, 0, width - 1, height - 1);
  return content;
}

// The count of screen updates the helper has made, in a file both processes
// map: whether the screen itself kept its sixty updates a second on a busy
// machine bounds every sender's frame rate.
uint64_t* MapCounter(const std::string& path, bool create) {
  const int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY, 0644);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(uint64_t)) != 0) {
    close(fd);
    return nullptr;
  }
  void* mapped = mmap(nullptr, sizeof(uint64_t), create ? PROT_READ | PROT_WRITE : PROT_READ,
                      MAP_SHARED, fd, 0);
  close(fd);
  return mapped == MAP_FAILED ? nullptr : static_cast<uint64_t*>(mapped);
}

// The helper X client (a process of its own, "--draw PATH"): about sixty
// times a second it scrolls the desktop's text by 4 rows and moves a 560x380
// window along a smooth path, at up to about 8 pixels a frame, until killed.
int DrawMovingScreen(const std::string& counter_path) {
  uint64_t* counter = MapCounter(counter_path, /*create=*/true);
  if (!counter) return 1;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  const int depth = DefaultDepth(display, screen);
  XFontStruct* font = nullptr;
  for (const char* name : {"9x15", "fixed"})
    if ((font = XLoadQueryFont(display, name))) break;
  Pixmap doc = XCreatePixmap(display, root, width, 2 * height, depth);
  GC gc = XCreateGC(display, doc, 0, nullptr);
  if (font) XSetFont(display, gc, font->fid);
  DrawDocument(display, doc, gc, font, width, height);

  constexpr int kDialogWidth = 560, kDialogHeight = 380;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // The server repaints what the window uncovers of itself from this.
  attributes.background_pixmap =
      DrawDialog(display, root, gc, font, kDialogWidth, kDialogHeight, depth);
  Window dialog =
      XCreateWindow(display, root, 0, 0, kDialogWidth, kDialogHeight, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attributes);
  XMapRaised(display, dialog);

  constexpr long kPeriodNs = 1000000000L / 60;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long frame = 0;; ++frame) {
    XCopyArea(display, doc, root, gc, 0, static_cast<int>((frame * 4) % height), width, height, 0,
              0);
    const double t = frame / 60.0;
    const double free_x = (width - kDialogWidth) / 2.0, free_y = (height - kDialogHeight) / 2.0;
    XMoveWindow(display, dialog, static_cast<int>(free_x + 0.8 * free_x * std::sin(0.9 * t)),
                static_cast<int>(free_y + 0.8 * free_y * std::sin(1.3 * t)));
    XSync(display, False);
    __atomic_store_n(counter, frame + 1, __ATOMIC_RELAXED);
    next.tv_nsec += kPeriodNs;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec + 1) next = now;  // fell far behind: no catching up
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

// ---- the peers ----------------------------------------------------------------

// The bundled signaling server on a free port.
class Server {
 public:
  bool Start(const std::string& dir) {
    const std::string out = dir + "/server.log";
    const std::string root = DESKHELP_SOURCE_DIR;
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "node",
                                     root + "/tools/signaling-server/server.js",
                                     "--port",
                                     "0",
                                     "--cert",
                                     dir + "/certs/server.pem",
                                     "--key",
                                     dir + "/certs/server-key.pem"};
    // Twenty sessions in a row from one address are no flood.
    const std::vector<std::string> roomy = deskhelp::test::RoomyLimitArgs();
    argv.insert(argv.end(), roomy.begin(), roomy.end());
    if (!process_.Start(argv, {}, root, out)) return false;
    std::regex listening("listening (\\d+)");
    return WaitUntil(
        [&] {
          std::smatch match;
          std::string text = ReadFile(out);
          if (!std::regex_search(text, match, listening)) return false;
          port_ = std::stoi(match[1]);
          return true;
        },
        20s);
  }
  int port() const { return port_; }

 private:
  ChildProcess process_;
  int port_ = -1;
};

// bench_supporter.js with its events kept in order; "signal" events (texts
// for a direct sender) go to the route set.
class Supporter {
 public:
  Supporter(int port, const std::string& ca, const std::string& log)
      : process_(
            std::string(DESKHELP_SOURCE_DIR) + "/bench/session/bench_supporter.js",
            {"DESKHELP_SIGNALING=https://localhost:" + std::to_string(port),
             "NODE_EXTRA_CA_CERTS=" + ca},
            [this](const Json::Value& event) { OnEvent(event); }, log) {}
  bool Start() { return process_.Start(60000); }
  Json::Value Call(const std::string& cmd, const Json::Value& arg = Json::Value()) {
    return process_.Call(cmd, arg, 30000);
  }
  void CallAsync(const std::string& cmd, const Json::Value& arg) { process_.CallAsync(cmd, arg); }
  pid_t pid() const { return process_.pid(); }

  size_t EventCount() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // The first event of `type` from index `from` on that `match` accepts;
  // null on timeout.
  Json::Value WaitFor(
      const std::string& type, size_t from, std::chrono::milliseconds timeout = 30s,
      const std::function<bool(const Json::Value&)>& match = [](const Json::Value&) {
        return true;
      }) {
    std::unique_lock lock(mutex_);
    Json::Value found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < events_.size(); ++i)
        if (events_[i]["type"].asString() == type && match(events_[i])) {
          found = events_[i];
          return true;
        }
      return false;
    });
    return found;
  }
  // Page errors and failures seen so far, for the end of the run.
  std::vector<std::string> Problems() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> problems;
    for (const auto& e : events_) {
      const std::string type = e["type"].asString();
      if (type == "page-error" || type == "fatal" || type == "denied" || type == "room-closed")
        problems.push_back(Json::FastWriter().write(e));
    }
    return problems;
  }
  void SetRoute(std::function<void(const std::string&)> route) {
    std::lock_guard lock(mutex_);
    route_ = std::move(route);
  }

 private:
  void OnEvent(const Json::Value& event) {
    std::lock_guard lock(mutex_);
    if (event["type"].asString() == "signal") {
      if (route_) route_(event["text"].asString());
      return;
    }
    events_.push_back(event);
    // When it reached us: events without a page timestamp (answer applied,
    // connected) are placed on this clock.
    events_.back()["received_here"] = MsSince(epoch_);
    cv_.notify_all();
  }

  NodeProcess process_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json::Value> events_;
  std::function<void(const std::string&)> route_;
  const Clock::time_point epoch_ = Clock::now();
};

// The host's start page: records the Conductor's page calls.
const char kPage[] =
    "<!DOCTYPE html><title>Session bench</title><body>session bench</body><script>"
    "window.calls = [];"
    "for (const name of ['onSignedIn', 'onConnecting', 'onDisconnected', 'onPeerConnected',"
    "                    'onPeerDisconnected', 'onAccessRequested'])"
    "  window[name] = (...args) => { calls.push([name, ...args]); };"
    "</script>";

// ---- results --------------------------------------------------------------------

struct Session {
  bool ok = false;
  double first_frame_ms = -1;  // offer sent to first frame presented, page clock
  double received_ms = -1;     // offer sent to that frame's last packet, page clock
  // Offer sent to the answer applied and to the connection up, as the
  // events reached this process (a few ms after the page had them).
  double answer_ms = -1;
  double connected_ms = -1;
  std::string codec;
  int width = 0, height = 0;
};

struct Measured {
  Session session;
  double seconds = 0;
  double frames = 0;  // decoded
  double fps_decoded = 0;
  double screen_fps = 0;  // updates the helper made to the screen
  double sender_ms = 0;   // CPU of the sender over the window
  double x_ms = 0;        // CPU of the X server over the window
  double ui_ms = -1;      // the host's UI Chromium, shown apart
  // The receiver's side: what arrived and what its decoder made of it.
  double fps_received = 0;
  double mbps = 0;
  double decode_ms = 0;  // per decoded frame
  int dropped = 0, freezes = 0, key_frames = 0;
  // Chromium's sender only: frames captured and sent, its encoder's time
  // per frame, its target bitrate and what limited its quality.
  double fps_captured = -1, fps_sent = -1, encode_ms = -1, target_mbps = -1;
  std::string limited_by;
  double CpuPerFrame() const { return frames > 0 ? (sender_ms + x_ms) / frames : 0; }
  double SenderPerFrame() const { return frames > 0 ? sender_ms / frames : 0; }
  double Cores() const { return seconds > 0 ? (sender_ms + x_ms) / 1000 / seconds : 0; }
};

struct Usage {
  long rss_kb = 0;
  int threads = 0;
  int fds = 0;
  double heap_in_use_mb = 0;
  double heap_free_held_mb = 0;
};

Usage ReadUsage() {
  Usage u;
  u.rss_kb = RssKb();
  u.threads = Threads();
  u.fds = OpenFds();
  const struct mallinfo2 heap = mallinfo2();
  u.heap_in_use_mb = (heap.uordblks + heap.hblkhd) / 1048576.0;
  u.heap_free_held_mb = heap.fordblks / 1048576.0;
  return u;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- the bench ----------------------------------------------------------------

class Bench {
 public:
  explicit Bench(std::string self) : self_(std::move(self)) {}

  bool Start() {
    x_ = std::make_unique<deskhelp::test::XServer>(/*window_manager=*/true);
    if (!x_->ok()) return Fail("no X server");
    xvfb_ = ChildWith("Xvfb");
    dir_ = std::make_unique<deskhelp::test::TempDir>();
    previous_dir_ = fs::current_path();
    fs::current_path(dir_->path());
    const std::string root = DESKHELP_SOURCE_DIR;
    if (std::system(
            (root + "/tools/signaling-server/make-certs " + dir_->path() + "/certs >/dev/null 2>&1")
                .c_str()) != 0)
      return Fail("make-certs failed");
    ca_ = dir_->path() + "/certs/ca.pem";
    if (!server_.Start(dir_->path())) return Fail("the signaling server did not start");
    setenv("SSL_CERT_FILE", ca_.c_str(), 1);
    setenv("DESKHELP_SIGNALING_URL", "wss://localhost", 1);
    setenv("DESKHELP_SIGNALING_PORT", std::to_string(server_.port()).c_str(), 1);
    setenv("DESKHELP_RTC_LOOPBACK", "1", 1);  // candidates on 127.0.0.1 only
    deskhelp::test::WriteZip("ui.qz", {{"index.html", kPage}});

    // The screen moves from before the host starts to the end.
    std::string counter_path = log_dir_ + "/screen-updates";
    std::vector<char*> argv = {self_.data(), const_cast<char*>("--draw"), counter_path.data(),
                               nullptr};
    if (posix_spawn(&drawer_, self_.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      return Fail("cannot start the drawing client");
    if (!WaitUntil([&] { return (screen_updates_ = MapCounter(counter_path, false)); }, 10s))
      return Fail("the drawing client did not start");

    host_ = std::make_unique<Host>(kUiStartPage);
    if (!host_->initialized()) return Fail("the host shell did not start");
    ui_chromium_ = ChildWith("--user-data-dir");
    room_ = Room();
    if (room_.empty()) return Fail("the host got no room");

    supporter_ = std::make_unique<Supporter>(server_.port(), ca_, log_dir_ + "/supporter.log");
    if (!supporter_->Start()) return Fail("the supporter did not start");
    return true;
  }

  ~Bench() {
    supporter_.reset();
    if (host_) host_->Close();
    host_.reset();
    if (drawer_ > 0) {
      kill(drawer_, SIGKILL);
      waitpid(drawer_, nullptr, 0);
    }
    if (!previous_dir_.empty()) fs::current_path(previous_dir_);
  }

  void SetLogDir(const std::string& dir) { log_dir_ = dir; }
  const std::string& display() const { return x_->display(); }
  std::vector<std::string> SupporterProblems() { return supporter_->Problems(); }

  // One session through the server: join, grant, offer, first frame; then
  // `hold_ms` of streaming, or a measuring window into `window`; then the
  // supporter says BYE and the host tears down.
  Session HostSession(const std::string& codec, int hold_ms, Measured* window = nullptr) {
    Session s;
    const size_t events = supporter_->EventCount();
    const int requests = CountCalls("onAccessRequested");
    Json::Value join;
    join["room"] = room_;
    join["name"] = "Sam";
    const Json::Value joined = supporter_->Call("join", join);
    if (!joined["ok"].asBool()) {
      std::fprintf(stderr, "join failed: %s", joined.toStyledString().c_str());
      return s;
    }
    if (!WaitForCall("onAccessRequested", requests + 1)) {
      std::fprintf(stderr, "the host page heard no access request\n");
      return s;
    }
    host_->OnUi([&] { host_->app()->handler->GetConductor()->GrantAccess(); });
    if (supporter_->WaitFor("granted", events).isNull()) {
      std::fprintf(stderr, "the supporter was not granted\n");
      return s;
    }
    Json::Value options;
    options["loopbackOnly"] = false;
    if (!codec.empty()) options["codecs"].append(codec);
    s = Stream(options, events, hold_ms, getpid(), window);

    const int disconnects = CountCalls("onPeerDisconnected");
    supporter_->Call("bye");
    if (!WaitForCall("onPeerDisconnected", disconnects + 1))
      std::fprintf(stderr, "the host page heard no peer disconnect\n");
    if (!WaitUntil([] { return SessionThreads() == 0; }, 10s)) {
      std::fprintf(stderr, "session threads still running 10 s after BYE\n");
      s.ok = false;
    }
    return s;
  }

  // Chromium's own getDisplayMedia of the same screen, sent straight to the
  // same supporter page; a fresh Chromium each time, so that its capture
  // does not run on during the host's sessions.
  Session ChromiumSession(Measured* window) {
    Session s;
    NodeProcess sender(
        std::string(DESKHELP_SOURCE_DIR) + "/bench/lib/chromium_sender.js", {},
        [this](const Json::Value& e) {
          if (e["type"].asString() == "signal") supporter_->CallAsync("receive", e["text"]);
        },
        log_dir_ + "/chromium-sender.log");
    if (!sender.Start(60000) || !sender.Call("start", Json::Value(), 30000).asBool()) {
      std::fprintf(stderr, "Chromium's screen sharing did not start\n");
      return s;
    }
    chromium_sender_ = &sender;
    supporter_->SetRoute([&sender](const std::string& text) { sender.CallAsync("receive", text); });
    Json::Value options;
    options["direct"] = true;
    options["loopbackOnly"] = false;
    options["codecs"].append("VP8");
    s = Stream(options, supporter_->EventCount(), 0, sender.pid(), window);
    supporter_->Call("close");
    sender.Call("close");
    supporter_->SetRoute(nullptr);
    chromium_sender_ = nullptr;
    return s;
  }

 private:
  bool Fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    return false;
  }

  Json::Value Calls() { return host_->Eval("calls"); }
  int CountCalls(const std::string& name) {
    int seen = 0;
    for (const auto& call : Calls()) seen += call[0].asString() == name;
    return seen;
  }
  bool WaitForCall(const std::string& name, int count, std::chrono::milliseconds timeout = 30s) {
    return WaitUntil([&] { return CountCalls(name) >= count; }, timeout);
  }
  std::string Room() {
    std::string room;
    const std::regex id("[0-9]{10}");
    WaitUntil(
        [&] {
          for (const auto& c : Calls())
            if (c[0].asString() == "onSignedIn" && std::regex_match(c[1].asString(), id))
              room = c[1].asString();
          return !room.empty();
        },
        60s);
    return room;
  }

  // Starts the supporter's side and waits for the first frame; then holds
  // or measures. `sender` is this process for the host, the node script
  // above the sending Chromium otherwise.
  Session Stream(const Json::Value& options, size_t events, int hold_ms, pid_t sender,
                 Measured* window) {
    Session s;
    const Json::Value number = supporter_->Call("start", options);
    if (!number.isInt()) {
      std::fprintf(stderr, "the supporter did not start its session\n");
      return s;
    }
    const Json::Value offer = supporter_->WaitFor("offer-sent", events);
    const Json::Value frame = supporter_->WaitFor(
        "first-frame", events, 30s,
        [&](const Json::Value& e) { return e["session"].asInt() == number.asInt(); });
    if (offer.isNull() || frame.isNull()) {
      std::fprintf(stderr, "no first frame within 30 s (%s)\n",
                   Json::FastWriter().write(supporter_->Call("stats")).c_str());
      return s;
    }
    s.ok = true;
    s.first_frame_ms = frame["presented"].asDouble() - offer["at"].asDouble();
    if (frame["received"].asDouble() > 0)
      s.received_ms = frame["received"].asDouble() - offer["at"].asDouble();
    const double offer_here = offer["received_here"].asDouble();
    const Json::Value answer = supporter_->WaitFor(
        "remote-description", events, 0ms,
        [](const Json::Value& e) { return e["sdpType"].asString() == "answer"; });
    if (!answer.isNull()) s.answer_ms = answer["received_here"].asDouble() - offer_here;
    const Json::Value connected = supporter_->WaitFor(
        "pc-state", events, 0ms,
        [](const Json::Value& e) { return e["state"].asString() == "connected"; });
    if (!connected.isNull()) s.connected_ms = connected["received_here"].asDouble() - offer_here;

    if (window) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kWarmUpMs));
      Measure(sender, window);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    }
    const Json::Value stats = supporter_->Call("stats");
    s.codec = stats["codec"].asString();
    s.width = stats["frameWidth"].asInt();
    s.height = stats["frameHeight"].asInt();
    if (window) window->session = s;
    return s;
  }

  // Sender CPU: this process for the host (its UI Chromium apart), the
  // Chromium tree under the node script for Chromium; the X server's CPU
  // is counted for both, since each sender's capture costs work there.
  double SenderCpuMs(pid_t sender) {
    if (sender == getpid()) return CpuMs(sender);
    return TreeCpuMs(sender) - CpuMs(sender);
  }

  void Measure(pid_t sender, Measured* w) {
    const bool host = sender == getpid();
    // The host's own figure is read innermost: the scans of /proc for the
    // other figures cost this process CPU that is not the host's.
    const double ui0 = TreeCpuMs(ui_chromium_);
    const Json::Value c0 = host ? Json::Value() : chromium_sender_->Call("stats");
    const Json::Value s0 = supporter_->Call("inbound");
    const double x0 = CpuMs(xvfb_);
    const double cpu0 = SenderCpuMs(sender);
    const uint64_t updates0 = __atomic_load_n(screen_updates_, __ATOMIC_RELAXED);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kMeasureMs));
    const double cpu1 = SenderCpuMs(sender);
    const double wall = MsSince(t0);
    const uint64_t updates1 = __atomic_load_n(screen_updates_, __ATOMIC_RELAXED);
    const double x1 = CpuMs(xvfb_);
    const Json::Value s1 = supporter_->Call("inbound");
    const Json::Value c1 = host ? Json::Value() : chromium_sender_->Call("stats");
    const double ui1 = TreeCpuMs(ui_chromium_);
    w->seconds = wall / 1000;
    w->frames = s1["framesDecoded"].asDouble() - s0["framesDecoded"].asDouble();
    w->fps_decoded = w->frames / w->seconds;
    w->screen_fps = (updates1 - updates0) / w->seconds;
    auto delta = [](const Json::Value& a, const Json::Value& b, const char* key) {
      return b[key].asDouble() - a[key].asDouble();
    };
    w->fps_received = delta(s0, s1, "framesReceived") / w->seconds;
    w->mbps = delta(s0, s1, "bytesReceived") * 8 / 1e6 / w->seconds;
    if (w->frames > 0) w->decode_ms = delta(s0, s1, "totalDecodeTime") * 1000 / w->frames;
    w->dropped = static_cast<int>(delta(s0, s1, "framesDropped"));
    w->freezes = static_cast<int>(delta(s0, s1, "freezeCount"));
    w->key_frames = static_cast<int>(delta(s0, s1, "keyFramesDecoded"));
    if (!host) {
      w->fps_captured = delta(c0, c1, "framesCaptured") / w->seconds;
      w->fps_sent = delta(c0, c1, "framesSent") / w->seconds;
      const double encoded = delta(c0, c1, "framesEncoded");
      if (encoded > 0) w->encode_ms = delta(c0, c1, "totalEncodeTime") * 1000 / encoded;
      w->target_mbps = c1["targetBitrate"].asDouble() / 1e6;
      // Seconds of the window spent under each limitation.
      std::ostringstream limited;
      for (const char* reason : {"cpu", "bandwidth", "other"}) {
        const double seconds = c1["qualityLimitationDurations"][reason].asDouble() -
                               c0["qualityLimitationDurations"][reason].asDouble();
        if (seconds >= 0.05)
          limited << reason << " " << static_cast<int>(seconds * 10) / 10.0 << " s ";
      }
      w->limited_by = limited.str().empty() ? "none" : limited.str();
    }
    w->sender_ms = cpu1 - cpu0;
    w->x_ms = x1 - x0;
    w->ui_ms = ui1 - ui0;
  }

  std::string self_;
  std::string log_dir_ = "/tmp";
  std::unique_ptr<deskhelp::test::XServer> x_;
  std::unique_ptr<deskhelp::test::TempDir> dir_;
  fs::path previous_dir_;
  std::string ca_;
  Server server_;
  pid_t xvfb_ = -1;
  pid_t drawer_ = -1;
  const uint64_t* screen_updates_ = nullptr;
  pid_t ui_chromium_ = -1;
  std::unique_ptr<Host> host_;
  std::string room_;
  std::unique_ptr<Supporter> supporter_;
  NodeProcess* chromium_sender_ = nullptr;
};

void PrintWindow(const char* who, const Measured& w) {
  std::printf(
      "  %-26s %5.1f fps decoded (%s %dx%d) | CPU %4.2f cores = sender %5.0f + X %4.0f ms "
      "| %5.1f ms/frame (sender alone %5.1f)",
      who, w.fps_decoded, w.session.codec.c_str(), w.session.width, w.session.height, w.Cores(),
      w.sender_ms, w.x_ms, w.CpuPerFrame(), w.SenderPerFrame());
  if (w.ui_ms >= 0) std::printf(" | host UI Chromium %4.0f ms", w.ui_ms);
  std::printf(
      "\n  %-26s screen %4.1f updates/s; first frame %4.0f ms; received %5.1f fps, %5.2f Mbit/s, "
      "%d key frames; supporter decode %4.1f ms/frame, %d dropped, %d freezes\n",
      "", w.screen_fps, w.session.first_frame_ms, w.fps_received, w.mbps, w.key_frames, w.decode_ms,
      w.dropped, w.freezes);
  if (w.fps_captured >= 0)
    std::printf(
        "  %-26s Chromium captured %5.1f fps (CPU %4.1f ms per captured frame), sent %5.1f fps, "
        "encode %4.1f ms/frame, target %4.2f Mbit/s, limited by: %s\n",
        "", w.fps_captured,
        w.fps_captured > 0 ? (w.sender_ms + w.x_ms) / (w.fps_captured * w.seconds) : 0.0,
        w.fps_sent, w.encode_ms, w.target_mbps, w.limited_by.c_str());
  std::fflush(stdout);
}

// The machine is shared: the load tells how far the figures can be trusted.
std::string LoadAverage() {
  std::string text = ReadFile("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen + " (" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
         " cores)";
}

int CountLines(const std::string& path, const std::string& text) {
  std::istringstream in(ReadFile(path));
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
  return count;
}

}  // namespace
}  // namespace deskhelp::bench

int main(int argc, char** argv) {
  using namespace deskhelp::bench;
  if (argc > 2 && std::string(argv[1]) == "--draw") return DrawMovingScreen(argv[2]);
  if (argc > 1 && std::string(argv[1]).rfind("--", 0) == 0) {
    std::printf(
        "usage: session_bench [sessions=20] [rounds=4]\n"
        "Runs `sessions` host sessions for first-frame and memory figures, then `rounds`\n"
        "rounds of host H.264, host VP8 and Chromium's getDisplayMedia (VP8).\n");
    return 0;
  }
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
  // As the host program does at start, so that RSS and first frames here
  // are what the host would show.
  deskhelp::RestartWithHugePagesForLargeBlocks(argv);
  deskhelp::SetUpAllocatorForStreaming();
  const auto started = Clock::now();

  // The host's log, kept after the run for errors and warnings.
  const std::string log_dir = "/tmp/session_bench-" + std::to_string(getpid());
  fs::create_directories(log_dir);
  const std::string host_log = log_dir + "/host.log";
  setenv("DESKHELP_LOG_FILE", host_log.c_str(), 0);

  Bench bench(fs::canonical("/proc/self/exe").string());
  bench.SetLogDir(log_dir);
  if (!bench.Start()) return 1;
  std::printf(
      "deskhelp host sessions on Xvfb %s (%dx%d): the UI shell with ClientHandler and Conductor "
      "in this\nprocess, the bundled signaling server over TLS, a Chromium supporter page "
      "(one page for every session).\nThe screen moves throughout: text scrolling 240 px/s "
      "and a 560x380 window dragged over it.\nLogs: %s\nLoad average at start: %s\n\n",
      bench.display().c_str(), kWidth, kHeight, log_dir.c_str(), LoadAverage().c_str());

  // 1 and 2: sessions one after another. The supporter asks for H.264 (or
  // SESSION_BENCH_CODEC): the host answers with the first codec of the
  // offer it can send, and Chromium offers VP8 first.
  const char* codec_setting = std::getenv("SESSION_BENCH_CODEC");
  const std::string session_codec =
      codec_setting && std::string(codec_setting) == "VP8" ? "VP8" : "H264";
  std::printf(
      "Sessions (offer -> first frame presented at the supporter, requestVideoFrameCallback;"
      " usage read\nafter the host tore the session down; each session streams %d ms):\n",
      kHoldMs);
  std::vector<Usage> usage;
  std::vector<double> first_frames;
  int failed = 0;
  for (int i = 1; i <= sessions; ++i) {
    const Session s = bench.HostSession(session_codec, kHoldMs);
    const Usage u = ReadUsage();
    usage.push_back(u);
    if (!s.ok) ++failed;
    if (i >= 2 && s.ok) first_frames.push_back(s.first_frame_ms);
    std::printf(
        "  session %2d: %s first frame %5.0f ms (answer %4.0f, connected %4.0f, last packet %4.0f) "
        "%s | RSS %6.1f MB, %2d threads, %3d fds | malloc in use %5.1f MB, free but held %5.1f "
        "MB\n",
        i, s.ok ? "  " : "FAILED", s.first_frame_ms, s.answer_ms, s.connected_ms, s.received_ms,
        s.codec.c_str(), u.rss_kb / 1024.0, u.threads, u.fds, u.heap_in_use_mb,
        u.heap_free_held_mb);
    std::fflush(stdout);
  }

  std::printf("\n");
  if (!first_frames.empty()) {
    const double median = Median(first_frames);
    std::printf(
        "First frame, sessions 2-%d: median %.0f ms, min %.0f, max %.0f (target <= %.0f ms: "
        "%s)\n",
        sessions, median, *std::min_element(first_frames.begin(), first_frames.end()),
        *std::max_element(first_frames.begin(), first_frames.end()), kFirstFrameTargetMs,
        median <= kFirstFrameTargetMs ? "met" : "NOT met");
  }
  if (usage.size() >= 3) {
    long rss_min = usage[2].rss_kb, rss_max = usage[2].rss_kb;
    int threads_min = usage[2].threads, threads_max = usage[2].threads;
    int fds_min = usage[2].fds, fds_max = usage[2].fds;
    for (size_t i = 2; i < usage.size(); ++i) {
      rss_min = std::min(rss_min, usage[i].rss_kb);
      rss_max = std::max(rss_max, usage[i].rss_kb);
      threads_min = std::min(threads_min, usage[i].threads);
      threads_max = std::max(threads_max, usage[i].threads);
      fds_min = std::min(fds_min, usage[i].fds);
      fds_max = std::max(fds_max, usage[i].fds);
    }
    const double rss_change = (usage.back().rss_kb - usage[2].rss_kb) / 1024.0;
    const double rss_spread = (rss_max - rss_min) / 1024.0;
    const bool flat = threads_min == threads_max && fds_min == fds_max;
    std::printf(
        "Host usage, sessions 3-%d: RSS %+.1f MB (%.1f -> %.1f MB, spread %.1f MB), threads "
        "%d-%d, fds %d-%d\n  (target: RSS within %.0f MB, threads and fds flat: %s)\n",
        sessions, rss_change, usage[2].rss_kb / 1024.0, usage.back().rss_kb / 1024.0, rss_spread,
        threads_min, threads_max, fds_min, fds_max, kRssTargetMb,
        rss_spread <= kRssTargetMb && flat ? "met" : "NOT met");
  }
  if (failed) std::printf("%d session(s) FAILED\n", failed);
  std::printf("(%.0f s so far)\n\n", MsSince(started) / 1000);
  std::fflush(stdout);

  // 3: the three senders on the same moving screen, alternating.
  if (rounds > 0) {
    std::printf(
        "Moving screen, %d ms windows from %d ms after the first frame; CPU = sender + X server, "
        "per frame decoded.\nHost sender: this process (capture, conversion, encoding, transport,"
        " signaling, UI shell);\nits UI Chromium is shown apart and not counted. Chromium sender: "
        "its whole process tree.\n",
        kMeasureMs, kWarmUpMs);
    std::vector<Measured> h264, vp8, chromium;
    for (int round = 1; round <= rounds; ++round) {
      std::printf(" round %d\n", round);
      Measured w;
      bench.HostSession("H264", 0, &w);
      PrintWindow("host H.264", w);
      h264.push_back(w);
      w = Measured();
      bench.HostSession("VP8", 0, &w);
      PrintWindow("host VP8", w);
      vp8.push_back(w);
      w = Measured();
      bench.ChromiumSession(&w);
      PrintWindow("Chromium getDisplayMedia", w);
      chromium.push_back(w);
    }
    // Median, min and max over the rounds that streamed.
    auto spread = [](const std::vector<Measured>& ws, auto field) {
      std::vector<double> v;
      for (const Measured& w : ws)
        if (w.frames > 0) v.push_back(field(w));
      struct {
        double median = -1, min = -1, max = -1;
      } r;
      if (v.empty()) return r;
      r.median = Median(v);
      r.min = *std::min_element(v.begin(), v.end());
      r.max = *std::max_element(v.begin(), v.end());
      return r;
    };
    auto fps = [](const Measured& w) { return w.fps_decoded; };
    auto per_frame = [](const Measured& w) { return w.CpuPerFrame(); };
    const double chromium_cpu = spread(chromium, per_frame).median;
    std::printf(
        "\nOver %d round(s), median (min-max); targets: >= %.0f fps decoded, CPU/frame <= %.1fx "
        "Chromium's:\n",
        rounds, kFpsTarget, kCpuRatioTarget);
    for (const auto& [name, ws] :
         {std::pair<const char*, const std::vector<Measured>*>{"host H.264", &h264},
          {"host VP8", &vp8},
          {"Chromium getDisplayMedia", &chromium}}) {
      const auto f = spread(*ws, fps);
      const auto c = spread(*ws, per_frame);
      std::printf("  %-26s %5.1f (%4.1f-%4.1f) fps decoded %-7s | %5.1f (%4.1f-%5.1f) ms CPU/frame",
                  name, f.median, f.min, f.max, f.median >= kFpsTarget ? "met" : "NOT met",
                  c.median, c.min, c.max);
      if (ws != &chromium && chromium_cpu > 0) {
        // Also round by round, each against the Chromium session that
        // followed it under much the same load.
        std::vector<double> ratios;
        for (size_t i = 0; i < ws->size() && i < chromium.size(); ++i)
          if ((*ws)[i].frames > 0 && chromium[i].frames > 0)
            ratios.push_back((*ws)[i].CpuPerFrame() / chromium[i].CpuPerFrame());
        std::printf(" = %.2fx Chromium's %s", c.median / chromium_cpu,
                    c.median / chromium_cpu <= kCpuRatioTarget ? "met" : "NOT met");
        if (!ratios.empty())
          std::printf(" (by round %.2f-%.2fx)", *std::min_element(ratios.begin(), ratios.end()),
                      *std::max_element(ratios.begin(), ratios.end()));
      }
      std::printf("\n");
    }
  }

  for (const std::string& problem : bench.SupporterProblems())
    std::printf("supporter: %s", problem.c_str());
  std::printf("\nHost log %s: %d errors, %d warnings. Run took %.0f s; load average at end: %s\n",
              host_log.c_str(), CountLines(host_log, "] ERROR"), CountLines(host_log, "] WARNING"),
              MsSince(started) / 1000, LoadAverage().c_str());
  return 0;
}
