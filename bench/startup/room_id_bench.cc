// What the user waits for: from starting deskhelp to the room id shown in
// its window, against the bundled signaling server on loopback, median of N
// runs, beside Chromium alone opening the same page from files to its first
// paint. Both are seen the way a user sees them: on screen, by reading the
// window's pixels every 5 ms. Prints figures; asserts nothing.
//
//   room_id_bench [runs] [other-deskhelp...]   (uses $DISPLAY, or its own Xvfb)
//
// With more deskhelp executables (other builds of the host, with the same
// ui.qz, or programs that start one) the hosts and Chromium alone take
// turns run by run, each run starting with the next of them.
//
// Where to look and for which colour comes from the page itself, opened in
// Chromium alone first: the room id's box must read empty on the loaded
// page and drawn once the page is given a room id, or the benchmark stops.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <json/value.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "runtime/chromium_process.h"
#include "runtime/devtools_pipe.h"
#include "runtime/x11_window.h"
#include "runtime/zip_archive.h"
#include "testing/child_process.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/x_server.h"

namespace fs = std::filesystem;
using namespace deskhelp;
using std::chrono::milliseconds;

namespace {

constexpr int kWidth = 560, kHeight = 700;

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Range(const std::vector<double>& values) {
  if (values.empty()) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.0f-%.0f", *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
  return text;
}

// Where and in which colour the page draws what the user looks for, in
// window pixels (the window has no frame of its own: the page starts at its
// top-left corner), and how many pixels of that colour count as drawn.
// Taken from the loaded page by Calibrate().
struct Mark {
  int top = 0, bottom = 0;  // rows
  int r = 0, g = 0, b = 0;  // the text colour
  int threshold = 0;        // pixels of that colour that count as drawn
};
struct Layout {
  Mark heading;  // the heading above the room id: the page is painted
  Mark room_id;  // the room id's box: the room id is shown
};

// Reads the window's pixels the way the screen shows them.
class WindowReader {
 public:
  WindowReader() : display_(XOpenDisplay(nullptr)) {}
  ~WindowReader() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_; }

  // Pixels of the mark's colour within its rows; -1 when the window cannot
  // be read (not mapped yet).
  int Count(unsigned long window, const Mark& mark) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes) ||
        attributes.map_state != IsViewable || attributes.height < mark.bottom ||
        mark.bottom <= mark.top)
      return -1;
    XImage* image = XGetImage(display_, window, 0, mark.top, attributes.width,
                              mark.bottom - mark.top, AllPlanes, ZPixmap);
    if (!image) return -1;
    int count = 0;
    for (int y = 0; y < mark.bottom - mark.top; ++y)
      for (int x = 0; x < attributes.width; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
        // Anti-aliased edges blend into the background; the glyphs' cores
        // keep the text colour.
        if (std::abs(r - mark.r) < 24 && std::abs(g - mark.g) < 24 && std::abs(b - mark.b) < 24)
          ++count;
      }
    XDestroyImage(image);
    return count;
  }
  bool Drawn(unsigned long window, const Mark& mark) {
    return Count(window, mark) >= mark.threshold;
  }

 private:
  Display* display_;
};

bool PagePainted(WindowReader& reader, unsigned long window, const Layout& layout) {
  return reader.Drawn(window, layout.heading);
}
bool RoomIdVisible(WindowReader& reader, unsigned long window, const Layout& layout) {
  return reader.Drawn(window, layout.room_id);
}

struct ChromiumAlone {
  std::unique_ptr<runtime::ChromiumProcess> process;
  std::string session;
  double start = 0;
};

std::optional<ChromiumAlone> LaunchAlone(const std::string& page_dir) {
  runtime::ChromiumProcess::Options options;
  options.binary = GetSettings().browser;
  options.switches = runtime::ChromiumProcess::QuietSwitches();
  options.switches.push_back("--window-size=" + std::to_string(kWidth) + "," +
                             std::to_string(kHeight));
  options.switches.push_back("--app=file://" + page_dir + "/index.html");
  ChromiumAlone alone;
  alone.start = NowMs();
  std::string error;
  alone.process = runtime::ChromiumProcess::Launch(options, &error);
  if (!alone.process) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return std::nullopt;
  }
  alone.process->pipe().Start(nullptr, nullptr);
  return alone;
}

// Attaches to the page once it has loaded; the session, or empty.
std::string AttachLoaded(runtime::DevToolsPipe& pipe) {
  std::string session;
  test::WaitUntil(
      [&] {
        if (session.empty()) {
          auto targets = pipe.Call("Target.getTargets", Json::Value(), "", milliseconds(2000));
          if (!targets) return false;
          for (const auto& info : (*targets)["targetInfos"]) {
            if (info["type"].asString() != "page") continue;
            Json::Value attach;
            attach["targetId"] = info["targetId"];
            attach["flatten"] = true;
            auto attached = pipe.Call("Target.attachToTarget", attach, "", milliseconds(2000));
            if (attached) session = (*attached)["sessionId"].asString();
          }
          if (session.empty()) return false;
        }
        Json::Value evaluate;
        // The window's initial about:blank is "complete" too.
        evaluate["expression"] =
            "document.readyState === 'complete' && location.href.endsWith('/index.html')";
        evaluate["returnByValue"] = true;
        auto result = pipe.Call("Runtime.evaluate", evaluate, session, milliseconds(2000));
        return result && (*result)["result"]["value"].asBool();
      },
      std::chrono::seconds(60));
  return session;
}

void Close(ChromiumAlone& alone) {
  alone.process->pipe().Send("Browser.close", Json::Value(), "", nullptr);
  alone.process->Stop(milliseconds(5000));
}

// Rows and colour of `selector`'s box (`box` for the rows, when given) from
// the page; false when the page has no such element.
bool FindMark(runtime::DevToolsPipe& pipe, const std::string& session, const std::string& selector,
              const std::string& box, Mark* mark) {
  Json::Value evaluate;
  evaluate["expression"] =
      "(() => { const e = document.querySelector('" + selector +
      "'); if (!e) return null; const b = " + (box.empty() ? "e" : "e.closest('" + box + "')") +
      ".getBoundingClientRect(); const c = getComputedStyle(e).color.match(/\\d+/g);"
      " return [b.top, b.bottom, +c[0], +c[1], +c[2]]; })()";
  evaluate["returnByValue"] = true;
  auto result = pipe.Call("Runtime.evaluate", evaluate, session, milliseconds(10000));
  if (!result) return false;
  const Json::Value& v = (*result)["result"]["value"];
  if (!v.isArray() || v.size() != 5) {
    std::fprintf(stderr, "%s: %s\n", selector.c_str(), result->toStyledString().c_str());
    return false;
  }
  mark->top = static_cast<int>(v[0].asDouble());
  mark->bottom = static_cast<int>(v[1].asDouble()) + 1;
  mark->r = v[2].asInt();
  mark->g = v[3].asInt();
  mark->b = v[4].asInt();
  return true;
}

// Finds the marks on the loaded page and sets their thresholds to half of
// what the page shows: the heading as loaded, the room id once the page is
// given one. The room id's box must read as empty before that.
std::optional<Layout> Calibrate(const std::string& page_dir, runtime::X11Connection& x11,
                                WindowReader& reader) {
  auto alone = LaunchAlone(page_dir);
  if (!alone) return std::nullopt;
  auto& pipe = alone->process->pipe();
  std::optional<Layout> layout;
  std::string session = AttachLoaded(pipe);
  unsigned long window = 0;
  test::WaitUntil([&] { return (window = x11.FindWindow(alone->process->pid(), "")) != 0; },
                  std::chrono::seconds(10));
  Layout found;
  const char* missing =
      session.empty()                                                   ? "the loaded page"
      : !window                                                         ? "its window"
      : !FindMark(pipe, session, "#id-heading", "", &found.heading)     ? "#id-heading"
      : !FindMark(pipe, session, "#room-id", ".id-box", &found.room_id) ? "#room-id in .id-box"
                                                                        : nullptr;
  if (missing) {
    std::fprintf(stderr, "calibration: no %s\n", missing);
    Close(*alone);
    return std::nullopt;
  }
  // Painting follows the load; give it a moment to settle.
  std::this_thread::sleep_for(milliseconds(500));
  int heading = reader.Count(window, found.heading);
  int empty = reader.Count(window, found.room_id);
  Json::Value evaluate;
  evaluate["expression"] = "onSignedIn('123456789')";
  pipe.Call("Runtime.evaluate", evaluate, session, milliseconds(10000));
  std::this_thread::sleep_for(milliseconds(500));
  int shown = reader.Count(window, found.room_id);
  found.heading.threshold = std::max(1, heading / 2);
  found.room_id.threshold = std::max(1, shown / 2);
  bool ok = heading >= 20 && shown >= 200 && empty >= 0 && empty < shown / 10;
  std::fprintf(stderr,
               "calibration: heading rows %d-%d, %d px of its colour; room id rows %d-%d, %d px "
               "of its colour without an id, %d with one: %s\n",
               found.heading.top, found.heading.bottom, heading, found.room_id.top,
               found.room_id.bottom, empty, shown, ok ? "usable" : "NOT usable");
  if (ok) layout = found;
  Close(*alone);
  return layout;
}

std::optional<double> RunAlone(const std::string& page_dir, runtime::X11Connection& x11,
                               WindowReader& reader, const Layout& layout) {
  auto alone = LaunchAlone(page_dir);
  if (!alone) return std::nullopt;
  std::optional<double> painted;
  unsigned long window = 0;
  test::WaitUntil(
      [&] {
        if (!window) window = x11.FindWindow(alone->process->pid(), "");
        if (!window || !PagePainted(reader, window, layout)) return false;
        painted = NowMs() - alone->start;
        return true;
      },
      std::chrono::seconds(60));
  Close(*alone);
  return painted;
}

struct HostResult {
  double painted_ms = -1;    // the page's title bar and hint on screen
  double signed_in_ms = -1;  // "Conductor::OnSignedIn" in the host's log
  double visible_ms = -1;    // the room id on screen
};

struct Signaling {
  int port = -1;
  std::string ca;
};

std::optional<HostResult> RunHost(const std::string& exe, const Signaling& signaling,
                                  runtime::X11Connection& x11, WindowReader& reader,
                                  const Layout& layout) {
  test::TempDir dir;
  fs::copy_file(DESKHELP_UI_ARCHIVE, dir / "ui.qz");
  std::string log = dir / "host.log";
  test::ChildProcess host;
  double start = NowMs();
  if (!host.Start({exe},
                  {{"DESKHELP_LOG_FILE", log},
                   {"DESKHELP_SIGNALING_URL", "wss://localhost"},
                   {"DESKHELP_SIGNALING_PORT", std::to_string(signaling.port)},
                   {"SSL_CERT_FILE", signaling.ca}},
                  dir.path(), dir / "host.out"))
    return std::nullopt;
  HostResult result;
  pid_t chromium = -1;
  unsigned long window = 0;
  bool visible = test::WaitUntil(
      [&] {
        double now = NowMs() - start;
        if (result.signed_in_ms < 0 &&
            test::ReadFile(log).find("Conductor::OnSignedIn") != std::string::npos)
          result.signed_in_ms = now;
        if (chromium < 0)
          for (pid_t child : test::ChildrenOf(host.pid()))
            if (test::CommandLineOf(child).find("--remote-debugging-pipe") != std::string::npos)
              chromium = child;
        if (chromium < 0) return false;
        if (!window) window = x11.FindWindow(chromium, "");
        if (!window) return false;
        if (result.painted_ms < 0 && PagePainted(reader, window, layout)) result.painted_ms = now;
        if (!RoomIdVisible(reader, window, layout)) return false;
        result.visible_ms = now;
        return true;
      },
      std::chrono::seconds(60));
  host.Signal(SIGTERM);
  host.Wait(std::chrono::seconds(30));
  if (!visible || result.signed_in_ms < 0) {
    std::fprintf(stderr, "host run without a visible room id (signed in: %s); its log:\n%s\n%s\n",
                 result.signed_in_ms < 0 ? "no" : "yes", test::ReadFile(log).c_str(),
                 test::ReadFile(dir / "host.out").c_str());
    return std::nullopt;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  test::XServer x;
  if (!x.ok()) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  auto x11 = runtime::X11Connection::Open();
  WindowReader reader;
  if (!x11 || !reader.ok()) {
    std::fprintf(stderr, "cannot open the X display\n");
    return 1;
  }
  test::TempDir work;
  std::string pages = work / "pages";
  for (const auto& [name, data] : runtime::ReadZipArchive(DESKHELP_UI_ARCHIVE, "")) {
    fs::create_directories(fs::path(pages + "/" + name).parent_path());
    test::WriteFile(pages + "/" + name, data);
  }

  // The bundled signaling server, on a free loopback port, with a CA made
  // for this run.
  const std::string root = DESKHELP_SOURCE_DIR;
  const std::string certs = work / "certs";
  test::ChildProcess make_certs;
  if (!make_certs.Start({root + "/tools/signaling-server/make-certs", certs}, {}, work.path(),
                        work / "make-certs.log") ||
      make_certs.Wait(std::chrono::seconds(60)) != 0) {
    std::fprintf(stderr, "make-certs failed:\n%s\n",
                 test::ReadFile(work / "make-certs.log").c_str());
    return 1;
  }
  test::ChildProcess server;
  const std::string server_log = work / "server.log";
  if (!server.Start({"/usr/bin/env", "node", root + "/tools/signaling-server/server.js", "--port",
                     "0", "--cert", certs + "/server.pem", "--key", certs + "/server-key.pem"},
                    {}, root, server_log)) {
    std::fprintf(stderr, "cannot start the signaling server\n");
    return 1;
  }
  Signaling signaling;
  signaling.ca = certs + "/ca.pem";
  std::regex listening("listening (\\d+)");
  if (!test::WaitUntil(
          [&] {
            std::smatch match;
            std::string text = test::ReadFile(server_log);
            if (!std::regex_search(text, match, listening)) return false;
            signaling.port = std::stoi(match[1]);
            return true;
          },
          std::chrono::seconds(20))) {
    std::fprintf(stderr, "the signaling server did not start:\n%s\n",
                 test::ReadFile(server_log).c_str());
    return 1;
  }

  auto layout = Calibrate(pages, *x11, reader);
  if (!layout) {
    std::fprintf(stderr, "the pixel tests do not hold on this display; no figures\n");
    return 1;
  }

  struct Host {
    std::string exe;
    std::vector<double> painted, signed_in, visible;
  };
  std::vector<Host> hosts = {{DESKHELP_EXE, {}, {}, {}}};
  for (int i = 2; i < argc; ++i) hosts.push_back({argv[i], {}, {}, {}});
  std::vector<double> alone;
  // Alternating, so all see the same load, and each run starting with the
  // next candidate, so that none is always the one after Chromium alone.
  const size_t candidates = hosts.size() + 1;  // the last is Chromium alone
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < candidates; ++k) {
      const size_t c = (i + k) % candidates;
      if (c == hosts.size()) {
        if (auto ms = RunAlone(pages, *x11, reader, *layout)) alone.push_back(*ms);
        std::fprintf(stderr, "run %d: Chromium alone painted %.0f ms\n", i + 1,
                     alone.empty() ? -1 : alone.back());
        continue;
      }
      Host& h = hosts[c];
      if (auto host = RunHost(h.exe, signaling, *x11, reader, *layout)) {
        h.painted.push_back(host->painted_ms);
        h.signed_in.push_back(host->signed_in_ms);
        h.visible.push_back(host->visible_ms);
      }
      std::fprintf(stderr, "run %d: %s painted %.0f, signed in %.0f, room id visible %.0f ms\n",
                   i + 1, h.exe.c_str(), h.painted.empty() ? -1 : h.painted.back(),
                   h.signed_in.empty() ? -1 : h.signed_in.back(),
                   h.visible.empty() ? -1 : h.visible.back());
    }
  }
  double base = Median(alone);
  std::printf("launch to room id on screen, median of %d runs (min-max)\n", runs);
  for (const Host& h : hosts) {
    double host = Median(h.visible);
    if (hosts.size() > 1) std::printf("  host %s\n", h.exe.c_str());
    std::printf("  host: page painted                 %6.0f ms  (%s)\n", Median(h.painted),
                Range(h.painted).c_str());
    std::printf("  host: signed in (log)              %6.0f ms  (%s)\n", Median(h.signed_in),
                Range(h.signed_in).c_str());
    std::printf("  host: room id visible              %6.0f ms  (%s; %zu runs ok)\n", host,
                Range(h.visible).c_str(), h.visible.size());
    std::printf("  host overhead (room id vs alone):  %+5.1f %%   (target <= +10 %%)\n",
                base > 0 ? (host - base) / base * 100 : 0.0);
  }
  std::printf("  Chromium alone, same page painted  %6.0f ms  (%s; %zu runs ok)\n", base,
              Range(alone).c_str(), alone.size());
  server.Signal(SIGTERM);
  server.Wait(std::chrono::seconds(10));
  return 0;
}
