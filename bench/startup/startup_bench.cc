// Start-up cost of the host: from process start to the end of the start
// page's load, and the host's own resident memory (Chromium's processes not
// counted), median of 5 runs, beside Chromium alone opening the same page
// with the same flags. Prints figures; asserts nothing.
//
//   startup_bench [runs]      (uses $DISPLAY, or its own Xvfb)
#include <json/value.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "runtime/chromium_process.h"
#include "runtime/devtools_pipe.h"
#include "runtime/zip_archive.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/x_server.h"

namespace fs = std::filesystem;
using namespace deskhelp;
using std::chrono::milliseconds;

namespace {

// Wall clock in milliseconds since the epoch, not a steady clock, because RunChromiumAlone
// subtracts this from the page's loadEventEnd, which counts from the same epoch.
double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the figure after "VmRSS:" in the process's status text. The kernel gives it in kB, so
// 40960 becomes 40.0 MB; stod skips the blanks before the number and stops at the unit. Without
// that field the result is -1.
double RssMb(pid_t pid) {
  std::string status = test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::stod(status.substr(at + 6)) / 1024.0;
}

// Takes a copy, so sorting leaves the caller's list in run order. An even count averages the
// middle two: 400, 100, 300, 200 gives 250. An empty list gives -1, which main prints when no run
// succeeded.
double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct HostResult {
  double load_ms = -1;
  double rss_mb = -1;
};

// Each run gets its own directory and log, so the line searched for below can only come from this
// run. Returns nullopt if the host does not start or the load end is not seen within 60 seconds.
std::optional<HostResult> RunHost() {
  test::TempDir dir;
  fs::copy_file(DESKHELP_UI_ARCHIVE, dir / "ui.qz");
  std::string log = dir / "host.log";
  test::ChildProcess host;
  // Taken before Start, so that creating the process counts too.
  double start = NowMs();
  if (!host.Start({DESKHELP_EXE}, {{"DESKHELP_LOG_FILE", log}}, dir.path(), dir / "host.out"))
    return std::nullopt;
  HostResult result;
  bool loaded = test::WaitUntil(
      [&] {
        if (test::ReadFile(log).find("OnLoadEnd https://deskhelp/index.html") == std::string::npos)
          return false;
        result.load_ms = NowMs() - start;
        // Read while the host is still running; after the SIGTERM below there would be no memory
        // left to measure.
        result.rss_mb = RssMb(host.pid());
        return true;
      },
      std::chrono::seconds(60));
  // Done after a timeout too, so that the host has had its chance to finish writing before the log
  // is printed and does not run on beside the next measurement.
  host.Signal(SIGTERM);
  host.Wait(std::chrono::seconds(30));
  if (!loaded) {
    std::fprintf(stderr, "host run without load end; its log:\n%s\n%s\n",
                 test::ReadFile(log).c_str(), test::ReadFile(dir / "host.out").c_str());
    return std::nullopt;
  }
  return result;
}

// Chromium alone, same flags, the same page from files; the load end is
// the page's own loadEventEnd.
std::optional<double> RunChromiumAlone(const std::string& page_dir) {
  runtime::ChromiumProcess::Options options;
  options.binary = GetSettings().browser;
  options.switches = runtime::ChromiumProcess::QuietSwitches();
  options.switches.push_back("--window-size=560,700");
  options.switches.push_back("--app=file://" + page_dir + "/index.html");
  double start = NowMs();
  std::string error;
  auto chromium = runtime::ChromiumProcess::Launch(options, &error);
  if (!chromium) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return std::nullopt;
  }
  chromium->pipe().Start(nullptr, nullptr);
  std::optional<double> load;
  // Kept across polls: once attached, later polls skip the target search and only evaluate.
  std::string session;
  test::WaitUntil(
      [&] {
        if (session.empty()) {
          auto targets =
              chromium->pipe().Call("Target.getTargets", Json::Value(), "", milliseconds(2000));
          // A failed call or a page target that is not there yet just means another poll.
          if (!targets) return false;
          for (const auto& info : (*targets)["targetInfos"]) {
            if (info["type"].asString() != "page") continue;
            Json::Value attach;
            attach["targetId"] = info["targetId"];
            // Flat mode lets later commands reach the page over the same pipe by passing the
            // session id.
            attach["flatten"] = true;
            auto attached =
                chromium->pipe().Call("Target.attachToTarget", attach, "", milliseconds(2000));
            if (attached) session = (*attached)["sessionId"].asString();
          }
          if (session.empty()) return false;
        }
        Json::Value evaluate;
        // readyState turns complete before the load event has finished, and loadEventEnd stays 0
        // until then, so both are tested; 0 keeps the poll going.
        evaluate["expression"] =
            "document.readyState === 'complete' && performance.timing.loadEventEnd > 0 ?"
            " performance.timing.loadEventEnd : 0";
        evaluate["returnByValue"] = true;
        auto result =
            chromium->pipe().Call("Runtime.evaluate", evaluate, session, milliseconds(2000));
        if (!result) return false;
        double end = (*result)["result"]["value"].asDouble();
        if (end <= 0) return false;
        // Both are epoch times, so a poll that comes late does not lengthen the result.
        load = end - start;
        return true;
      },
      std::chrono::seconds(60));
  chromium->pipe().Send("Browser.close", Json::Value(), "", nullptr);
  chromium->Stop(milliseconds(5000));
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is no number into 0, and max lifts that to one run.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  test::XServer x;
  if (!x.ok()) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  test::TempDir pages;
  for (const auto& [name, data] : runtime::ReadZipArchive(DESKHELP_UI_ARCHIVE, "")) {
    // Archive names may contain directories, which must exist before the file is written.
    fs::create_directories(fs::path(pages / name).parent_path());
    test::WriteFile(pages / name, data);
  }

  std::vector<double> host_ms, host_rss, alone_ms;
  for (int i = 0; i < runs; ++i) {  // alternating, so both see the same load
    // A failed run adds nothing, so each median covers only the successful runs, whose number is
    // printed beside it.
    if (auto host = RunHost()) {
      host_ms.push_back(host->load_ms);
      host_rss.push_back(host->rss_mb);
    }
    if (auto alone = RunChromiumAlone(pages.path())) alone_ms.push_back(*alone);
    std::fprintf(stderr, "run %d: host %.0f ms (%.1f MB), Chromium alone %.0f ms\n", i + 1,
                 host_ms.empty() ? -1 : host_ms.back(), host_rss.empty() ? -1 : host_rss.back(),
                 alone_ms.empty() ? -1 : alone_ms.back());
  }
  double host = Median(host_ms), alone = Median(alone_ms), rss = Median(host_rss);
  std::printf("startup to start-page load end, median of %d runs\n", runs);
  std::printf("  host (deskhelp + Chromium):   %7.0f ms  (%zu runs ok)\n", host, host_ms.size());
  std::printf("  Chromium alone, same page:    %7.0f ms  (%zu runs ok)\n", alone, alone_ms.size());
  // Host 1100 ms against 1000 ms alone prints +10.0 %. With no successful Chromium run, alone is
  // -1 and 0.0 is printed.
  std::printf("  host overhead:                %+6.1f %%   (target <= +10 %%)\n",
              alone > 0 ? (host - alone) / alone * 100 : 0.0);
  std::printf("host process RSS at load end:   %7.1f MB  (target < 40 MB; Chromium not counted)\n",
              rss);
  return 0;
}
