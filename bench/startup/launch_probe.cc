// Launch sequences for the host's window, tried on Chromium alone over the
// DevTools pipe: which boot page and switches let the start page reuse the
// boot page's renderer instead of waiting for a new one. For each sequence,
// median of N runs: launch to the first intercepted request and to the
// start page's load event, the navigation to the first intercepted request,
// and how many renderer processes Chromium started. Prints figures; asserts
// nothing.
//
//   launch_probe [runs] [sequence...]   (uses $DISPLAY, or its own Xvfb)
//   PROBE_VERBOSE=1: each renderer's lifetime; PROBE_DEBUG=1: every event.
//
// Every sequence serves https://deskhelp/* from ui.qz through Fetch, as the
// runtime does: attach to the start window (paused), enable the domains and
// interception, resume, navigate once Fetch.enable has been confirmed.
// "direct" skips the boot page and starts at the UI page, relying on the
// window's first navigation waiting for the debugger: it shows whether that
// races.
#include <json/value.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "runtime/chromium_process.h"
#include "runtime/devtools_pipe.h"
#include "runtime/zip_archive.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/x_server.h"

namespace fs = std::filesystem;
using namespace deskhelp;
using std::chrono::milliseconds;

namespace {

constexpr char kStartUrl[] = "https://deskhelp/index.html";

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

std::string Base64(const std::string& data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v =
        (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i + 1 == data.size()) {
    unsigned v = (unsigned char)data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Renderer processes of Chromium's process group now alive.
std::set<pid_t> Renderers(pid_t group) {
  std::set<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test::ReadFile(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp != group || state == 'Z') continue;
    std::string cmdline = test::ReadFile(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("--type=renderer") != std::string::npos) found.insert(std::stoi(name));
  }
  return found;
}

struct Sequence {
  std::string name;
  std::string what;
  std::vector<std::string> switches;  // besides the quiet ones and the window size
  bool create_target = false;         // open the window with Target.createTarget
  bool direct = false;                // no boot page: the window starts at the UI page
};

std::vector<Sequence> AllSequences() {
  const std::string data = "--app=data:text/html,<title>boot</title>";
  const std::string blank = "--app=about:blank";
  return {
      {"data", "boot on a data: URL (the runtime before)", {data}},
      {"blank", "boot on about:blank", {blank}},
      {"blank-token", "boot on about:blank#token", {"--app=about:blank#deskhelp-boot"}},
      {"data+per-site", "data: boot, --process-per-site", {data, "--process-per-site"}},
      {"data+limit1",
       "data: boot, --renderer-process-limit=1",
       {data, "--renderer-process-limit=1"}},
      {"data+no-trials",
       "data: boot, --disable-site-isolation-trials",
       {data, "--disable-site-isolation-trials"}},
      {"data+no-isolation",
       "data: boot, --disable-features=IsolateOrigins,site-per-process",
       {data, "--disable-features=IsolateOrigins,site-per-process"}},
      {"create-target",
       "no start window; Target.createTarget about:blank (a normal window, not an app one)",
       {"--no-startup-window"},
       true},
      {"direct",
       "no boot page: --app= the UI page, held by waitForDebuggerOnStart",
       {std::string("--app=") + kStartUrl},
       false,
       true},
  };
}

struct Result {
  double first_request_ms = -1;   // launch to the first intercepted request
  double load_ms = -1;            // launch to the UI page's load event
  double nav_to_request_ms = -1;  // Page.navigate to the first intercepted request
  size_t renderers = 0;           // distinct renderer processes seen
  // When the UI page's renderer process was first seen, from the
  // navigation: below zero, it was there before (reused or spare).
  double page_renderer_from_nav_ms = 0;
  bool page_renderer_known = false;
  bool raced = false;  // the UI page's first request went past interception
};

// One launch of `sequence`; nullopt when it did not reach the page's load.
std::optional<Result> RunOnce(const Sequence& sequence,
                              const std::map<std::string, std::string>& files) {
  runtime::ChromiumProcess::Options options;
  options.binary = GetSettings().browser;
  options.switches = runtime::ChromiumProcess::QuietSwitches();
  options.switches.push_back("--window-size=560,700");
  for (const auto& s : sequence.switches) options.switches.push_back(s);

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Json::Value> events;
  bool closed = false;

  double start = NowMs();
  std::string error;
  auto chromium = runtime::ChromiumProcess::Launch(options, &error);
  if (!chromium) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return std::nullopt;
  }
  // Renderer processes are counted by a sampler: a boot renderer may be gone
  // again by the time the page has loaded.
  std::map<pid_t, std::pair<double, double>> renderers;  // first and last seen
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      auto now = Renderers(chromium->pid());
      double at = NowMs() - start;
      {
        std::lock_guard lock(mutex);
        for (pid_t pid : now) {
          auto [it, added] = renderers.emplace(pid, std::make_pair(at, at));
          it->second.second = at;
        }
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  chromium->pipe().Start(
      [&](const Json::Value& message) {
        std::lock_guard lock(mutex);
        events.push_back(message);
        events.back()["at"] = NowMs();
        cv.notify_all();
      },
      [&] {
        std::lock_guard lock(mutex);
        closed = true;
        cv.notify_all();
      });
  auto& pipe = chromium->pipe();
  Result result;
  std::optional<Result> outcome;
  std::string session;
  double navigated = -1;
  bool waiting = false;
  std::set<std::string> ui_requests;
  bool loaded = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  if (!pipe.Call("Browser.getVersion", Json::Value(), "", milliseconds(20000))) goto done;
  {
    Json::Value attach;
    attach["autoAttach"] = true;
    attach["waitForDebuggerOnStart"] = true;
    attach["flatten"] = true;
    pipe.Send("Target.setAutoAttach", attach, "", nullptr);
    if (sequence.create_target) {
      Json::Value create;
      create["url"] = "about:blank";
      create["newWindow"] = true;
      pipe.Send("Target.createTarget", create, "", nullptr);
    }
  }
  while (!loaded) {
    Json::Value message;
    {
      std::unique_lock lock(mutex);
      if (!cv.wait_until(lock, deadline, [&] { return !events.empty() || closed; })) break;
      if (events.empty()) break;  // closed
      message = events.front();
      events.pop_front();
    }
    const std::string method = message["method"].asString();
    const Json::Value& params = message["params"];
    if (getenv("PROBE_DEBUG"))
      std::fprintf(stderr, "  %.0f %s %s\n", message["at"].asDouble() - start, method.c_str(),
                   method.rfind("Target.", 0) == 0 || method == "Page.frameNavigated"
                       ? params.toStyledString().substr(0, 400).c_str()
                       : "");
    if (method == "Target.attachedToTarget" && session.empty() &&
        params["targetInfo"]["type"].asString() == "page") {
      session = params["sessionId"].asString();
      waiting = params["waitingForDebugger"].asBool();
      // The runtime resumes at once; with no boot page the window's first
      // navigation is the UI page, so it stays held until interception is on.
      if (waiting && !sequence.direct)
        pipe.Send("Runtime.runIfWaitingForDebugger", Json::Value(), session, nullptr);
      for (const char* domain : {"Page.enable", "Network.enable", "Runtime.enable"})
        pipe.Send(domain, Json::Value(), session, nullptr);
      Json::Value fetch, pattern;
      pattern["urlPattern"] = "https://deskhelp/*";
      fetch["patterns"].append(pattern);
      pipe.Send("Fetch.enable", fetch, session, [&](bool ok, const Json::Value&) {
        std::lock_guard lock(mutex);
        Json::Value ready;
        ready["method"] = ok ? "probe.fetchReady" : "probe.fetchFailed";
        events.push_back(ready);
        cv.notify_all();
      });
    } else if (method == "probe.fetchReady") {
      if (sequence.direct) {
        if (waiting) pipe.Send("Runtime.runIfWaitingForDebugger", Json::Value(), session, nullptr);
        continue;
      }
      Json::Value navigate;
      navigate["url"] = kStartUrl;
      navigated = NowMs();
      pipe.Send("Page.navigate", navigate, session, nullptr);
    } else if (method == "probe.fetchFailed") {
      std::fprintf(stderr, "Fetch.enable failed\n");
      break;
    } else if (method == "Fetch.requestPaused") {
      if (result.first_request_ms < 0) {
        result.first_request_ms = message["at"].asDouble() - start;
        if (navigated > 0) result.nav_to_request_ms = message["at"].asDouble() - navigated;
      }
      std::string url = runtime::StripQueryAndFragment(params["request"]["url"].asString());
      std::string path = url.substr(std::strlen("https://deskhelp/"));
      std::transform(path.begin(), path.end(), path.begin(), ::tolower);
      Json::Value fulfill;
      fulfill["requestId"] = params["requestId"];
      auto file = files.find(path);
      if (file == files.end()) {
        fulfill["errorReason"] = "FileNotFound";
        pipe.Send("Fetch.failRequest", fulfill, session, nullptr);
        continue;
      }
      fulfill["responseCode"] = 200;
      Json::Value header;
      header["name"] = "Content-Type";
      header["value"] = runtime::MimeTypeForPath(path);
      fulfill["responseHeaders"].append(header);
      fulfill["body"] = Base64(file->second);
      pipe.Send("Fetch.fulfillRequest", fulfill, session, nullptr);
    } else if (method == "Network.requestWillBeSent" &&
               params["request"]["url"].asString().rfind("https://deskhelp/", 0) == 0) {
      ui_requests.insert(params["requestId"].asString());
    } else if (method == "Network.loadingFailed" && result.first_request_ms < 0 &&
               ui_requests.count(params["requestId"].asString()) &&
               params["errorText"].asString() != "net::ERR_ABORTED") {
      // A request for the UI page failed before any was intercepted: it
      // went to the network, the race interception has to prevent.
      result.raced = true;
      break;
    } else if (method == "Page.frameNavigated" && !params["frame"].isMember("parentId") &&
               params["frame"].isMember("unreachableUrl") && result.first_request_ms < 0) {
      // An error page committed before any request was intercepted: the
      // UI page went to the network (and failed), the race interception
      // has to prevent.
      result.raced = true;
      break;
    } else if (method == "Page.loadEventFired" && result.first_request_ms >= 0) {
      result.load_ms = message["at"].asDouble() - start;
      loaded = true;
    }
  }
  if (loaded || result.raced) outcome = result;
  if (loaded) {
    // The page's renderer is the one that works while the page spins.
    std::map<pid_t, double> before;
    for (pid_t pid : Renderers(chromium->pid())) before[pid] = test::CpuMs(pid);
    Json::Value spin;
    spin["expression"] = "{ const end = Date.now() + 300; while (Date.now() < end) {} }";
    pipe.Call("Runtime.evaluate", spin, session, milliseconds(5000));
    pid_t busiest = -1;
    double most = 0;
    for (const auto& [pid, ms] : before) {
      const double delta = test::CpuMs(pid) - ms;
      if (delta > most) {
        most = delta;
        busiest = pid;
      }
    }
    std::lock_guard lock(mutex);
    auto seen = renderers.find(busiest);
    if (seen != renderers.end() && most >= 100 && navigated > 0) {
      outcome->page_renderer_known = true;
      outcome->page_renderer_from_nav_ms = seen->second.first - (navigated - start);
    }
  }

done:
  sampling = false;
  sampler.join();
  if (outcome) {
    std::lock_guard lock(mutex);
    outcome->renderers = renderers.size();
    if (getenv("PROBE_VERBOSE")) {
      std::fprintf(stderr, "  %s: navigated at %.0f ms; renderers (first-last seen):",
                   sequence.name.c_str(), navigated > 0 ? navigated - start : -1);
      for (const auto& [pid, seen] : renderers)
        std::fprintf(stderr, " %d %.0f-%.0f", pid, seen.first, seen.second);
      std::fprintf(stderr, "\n");
    }
  }
  pipe.Send("Browser.close", Json::Value(), "", nullptr);
  chromium->Stop(milliseconds(5000));
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<Sequence> sequences;
  for (int i = 2; i < argc; ++i)
    for (const auto& s : AllSequences())
      if (s.name == argv[i]) sequences.push_back(s);
  if (sequences.empty()) sequences = AllSequences();

  test::XServer x;
  if (!x.ok()) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  auto files = runtime::ReadZipArchive(DESKHELP_UI_ARCHIVE, "");
  if (files.empty()) {
    std::fprintf(stderr, "cannot read %s\n", DESKHELP_UI_ARCHIVE);
    return 1;
  }

  struct Figures {
    std::vector<double> first, load, nav;
    std::vector<size_t> renderers;
    int raced = 0, failed = 0;
    int page_in_earlier = 0, page_known = 0;  // runs whose page renderer predates the navigation
  };
  std::map<std::string, Figures> figures;
  // Round-robin, so that every sequence sees the same load on the machine.
  for (int i = 0; i < runs; ++i) {
    for (const auto& sequence : sequences) {
      Figures& f = figures[sequence.name];
      auto r = RunOnce(sequence, files);
      if (!r) {
        ++f.failed;
        continue;
      }
      f.renderers.push_back(r->renderers);
      if (r->raced) {
        ++f.raced;
        continue;
      }
      if (r->page_renderer_known) {
        ++f.page_known;
        if (r->page_renderer_from_nav_ms < 0) ++f.page_in_earlier;
      }
      f.first.push_back(r->first_request_ms);
      f.load.push_back(r->load_ms);
      if (r->nav_to_request_ms >= 0) f.nav.push_back(r->nav_to_request_ms);
      std::fprintf(stderr,
                   "run %d %-18s first request %5.0f ms, load %5.0f ms, nav->req %5.0f ms, "
                   "%zu renderer(s), page's renderer first seen %+.0f ms from the navigation%s\n",
                   i + 1, sequence.name.c_str(), r->first_request_ms, r->load_ms,
                   r->nav_to_request_ms, r->renderers, r->page_renderer_from_nav_ms,
                   r->page_renderer_known ? "" : " (not found)");
    }
  }
  std::printf("launch sequences, Chromium alone over the pipe, median of %d runs\n", runs);
  std::printf("%-18s %10s %10s %10s %10s %9s %6s %6s  %s\n", "sequence", "1st req", "load",
              "nav->req", "renderers", "reused", "raced", "failed", "what");
  for (const auto& sequence : sequences) {
    Figures& f = figures[sequence.name];
    std::vector<double> r(f.renderers.begin(), f.renderers.end());
    std::printf("%-18s %7.0f ms %7.0f ms %7.0f ms %10.1f %5d/%-3d %6d %6d  %s\n",
                sequence.name.c_str(), Median(f.first), Median(f.load), Median(f.nav), Median(r),
                f.page_in_earlier, f.page_known, f.raced, f.failed, sequence.what.c_str());
  }
  std::printf(
      "reused: runs whose page renderer was running before the navigation / runs where "
      "it was found\n");
  return 0;
}
