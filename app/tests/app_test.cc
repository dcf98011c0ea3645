// The deskhelp executable as a user runs it: real Chromium under Xvfb, the
// window closed in the ways a person closes it, Chromium missing or killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/process_type.h"
#include "runtime/x11_window.h"
#include "testing/child_process.h"
#include "testing/ports.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/x_server.h"

namespace deskhelp::test {

// Asks the window manager to close `window`, as a task bar does.
void SendNetCloseWindow(unsigned long window);

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// --- Process roles and the start address ----------------------------------

runtime::RefPtr<runtime::CommandLine> Line(std::vector<const char*> args) {
  // argv[0] is the program's name, so even Line({}) hands over one element.
  args.insert(args.begin(), "deskhelp");
  auto line = runtime::CommandLine::CreateCommandLine();
  line->InitFromArgv(static_cast<int>(args.size()), args.data());
  return line;
}

// The near misses matter: a comparison by prefix or without regard to case would make a renderer
// of renderer2 or Renderer. A bare --type still means a sub-process, because the presence of the
// switch decides, not its value.
TEST(ProcessTypeTest, TypeSwitchDecidesTheRole) {
  struct Case {
    std::vector<const char*> args;
    ProcessType type;
  } cases[] = {
      {{}, BrowserProcess},
      {{"--url=https://example.test/"}, BrowserProcess},
      {{"--type=renderer"}, RendererProcess},
      {{"--type=Renderer"}, OtherProcess},
      {{"--type=renderer2"}, OtherProcess},
      {{"--type=gpu-process"}, OtherProcess},
      {{"--type="}, OtherProcess},
      {{"--type"}, OtherProcess},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetProcessType(Line(c.args)), c.type) << (c.args.empty() ? "" : c.args[0]);
}

// An empty value counts as no switch. The last address contains a second = and must come through
// whole, so the value starts after the first one.
TEST(ProcessTypeTest, UrlSwitchChoosesTheStartAddress) {
  EXPECT_EQ(GetStartUrl(Line({})), "https://deskhelp/index.html");
  EXPECT_EQ(GetStartUrl(Line({"--url="})), "https://deskhelp/index.html");
  EXPECT_EQ(GetStartUrl(Line({"--url=https://example.test/x?y=1"})), "https://example.test/x?y=1");
}

// --- The executable ---------------------------------------------------------

const char* kIndex = "<!DOCTYPE html><title>deskhelp test</title><p>test page</p>";
// Closes itself 300 ms after its load event, so the load can be logged before the window goes.
const char* kClosingIndex =
    "<!DOCTYPE html><title>closing</title>"
    "<script>onload = () => setTimeout(() => window.close(), 300)</script>";

// One run of the executable in a temporary folder of its own, which holds the ui.qz it reads, its
// log and its output. FindChromium must have succeeded before chromium(), profile(),
// ChromiumCommandLine() or ExpectNothingLeft() is used, since it fills the fields they read.
class HostRun {
 public:
  HostRun(const std::vector<std::string>& args, std::map<std::string, std::string> env,
          const std::string& index = kIndex,
          std::vector<std::pair<std::string, std::string>> more_entries = {}) {
    more_entries.push_back({"index.html", index});
    // Must be written before Start: the program runs in this folder and reads ui.qz from its
    // current directory.
    WriteZip(dir_ / "ui.qz", more_entries);
    log_ = dir_ / "host.log";
    out_ = dir_ / "host.out";
    // Replaces a value the caller may have put into env, so Log() reads the file this run writes.
    env["DESKHELP_LOG_FILE"] = log_;
    std::vector<std::string> argv{DESKHELP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    started_ = process_.Start(argv, env, dir_.path(), out_);
  }

  bool started() const { return started_; }
  pid_t pid() const { return process_.pid(); }
  std::string Log() const { return ReadFile(log_); }
  std::string Output() const { return ReadFile(out_); }
  std::optional<int> Wait(milliseconds timeout) { return process_.Wait(timeout); }
  void Signal(int signal) { process_.Signal(signal); }

  // Searches the whole log on each try, so a text written before the call counts as well. For the
  // same reason it cannot wait for a second occurrence of a text.
  bool WaitForLog(const std::string& text, milliseconds timeout = seconds(60)) {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
  }

  // Chromium's main process and profile directory, once started.
  bool FindChromium(milliseconds timeout = seconds(30)) {
    return WaitUntil(
        [&] {
          // Chromium is told from other direct children by its profile switch. A child without it
          // is passed over, and the next try looks again.
          for (pid_t child : ChildrenOf(pid())) {
            std::string cmd = CommandLineOf(child);
            size_t at = cmd.find("--user-data-dir=");
            if (at == std::string::npos) continue;
            // "--user-data-dir=" has 16 characters, so at now points to the start of the path.
            at += 16;
            chromium_ = child;
            // The path runs to the next space, so it must not contain one itself. If the switch
            // comes last, find gives npos, and substr takes all that is left.
            profile_ = cmd.substr(at, cmd.find(' ', at) - at);
            return true;
          }
          return false;
        },
        timeout);
  }
  pid_t chromium() const { return chromium_; }
  const std::string& profile() const { return profile_; }
  std::string ChromiumCommandLine() const { return CommandLineOf(chromium_); }

  // Nothing of Chromium is left: no process with its profile, no profile.
  void ExpectNothingLeft() {
    // Fails when FindChromium has not succeeded, as there would be no profile to search for.
    // ASSERT_FALSE leaves only this helper, not the test that called it.
    ASSERT_FALSE(profile_.empty());
    // Chromium's processes get up to 3 s to disappear. The profile folder is then checked once,
    // without a wait of its own.
    EXPECT_TRUE(WaitUntil([&] { return ProcessesWithArgument(profile_).empty(); }, seconds(3)))
        << "left behind: " << ProcessesWithArgument(profile_).size();
    EXPECT_FALSE(fs::exists(profile_));
  }

 private:
  // Declared before process_ and therefore destroyed after it, so the folder still exists while
  // the child's object is cleaned up.
  TempDir dir_;
  std::string log_;
  std::string out_;
  ChildProcess process_;
  bool started_ = false;
  pid_t chromium_ = -1;
  std::string profile_;
};

// `status`: the exit code, or -signal (ChildProcess::Wait).
bool ExitedWith(const std::optional<int>& status, int code) { return status == code; }

// No value gives "still running", 1 gives "exit 1" and -9 gives "signal 9".
std::string Describe(const std::optional<int>& status) {
  if (!status) return "still running";
  if (*status >= 0) return "exit " + std::to_string(*status);
  return "signal " + std::to_string(-*status);
}

TEST(HostTest, SubProcessRolesEndAtOnceWithoutChromium) {
  XServer x;
  for (const char* type : {"--type=renderer", "--type=gpu-process", "--type="}) {
    SCOPED_TRACE(type);
    HostRun run({type}, {});
    ASSERT_TRUE(run.started());
    auto status = run.Wait(seconds(10));
    EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status);
    // A page load in the log would mean that the process had taken the browser role.
    EXPECT_EQ(run.Log().find("OnLoadEnd"), std::string::npos);
  }
}

// The page asks to close its own window; the url switch picks the page.
TEST(HostTest, PageClosingItsWindowEndsWithZeroForEachStartAddress) {
  XServer x;
  ASSERT_TRUE(x.ok());
  struct Case {
    std::vector<std::string> args;
    std::string loaded;
  } cases[] = {
      {{}, "https://deskhelp/index.html"},
      {{"--url="}, "https://deskhelp/index.html"},
      {{"--url=https://deskhelp/Other.html?from=switch"},
       "https://deskhelp/Other.html?from=switch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no url switch" : c.args[0]);
    // Both pages close themselves, so each case ends without outside help. The archive holds
    // other.html while the switch asks for Other.html?from=switch: the lookup has to ignore case
    // and query, yet the log must show the address as it was given.
    HostRun run(c.args, {}, kClosingIndex, {{"other.html", kClosingIndex}});
    ASSERT_TRUE(run.started());
    // Has to come before Wait: once the page has closed its window Chromium ends, and its profile
    // path could no longer be read from its command line for ExpectNothingLeft.
    ASSERT_TRUE(run.FindChromium());
    auto status = run.Wait(seconds(60));
    EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << "\n" << run.Output();
    EXPECT_NE(run.Log().find("ClientHandler::OnLoadEnd " + c.loaded + " status 200"),
              std::string::npos)
        << run.Log();
    run.ExpectNothingLeft();
  }
}

TEST(HostTest, WindowManagerOrUserClosingTheWindowEndsWithZero) {
  // Both ways of closing need a window manager: one is a message to it, the other a key
  // combination that it handles.
  XServer x(/*window_manager=*/true);
  ASSERT_TRUE(x.ok());
  struct Case {
    const char* name;
    std::function<void(unsigned long)> close;
  } cases[] = {
      {"window manager (_NET_CLOSE_WINDOW)", [](unsigned long w) { SendNetCloseWindow(w); }},
      {"user pressing Alt+F4",
       [](unsigned long w) {
         // --sync waits until the window is active, so the key press does not come before the
         // window has the focus.
         std::system(
             ("xdotool windowactivate --sync " + std::to_string(w) + " key alt+F4").c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRun run({}, {});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.FindChromium());
    ASSERT_TRUE(run.WaitForLog("OnLoadEnd https://deskhelp/index.html"));
    auto x11 = runtime::X11Connection::Open();
    unsigned long window = 0;
    // The window is found by the title from kIndex, which may show a little after the load is
    // logged. The assignment inside the condition keeps the id for close(); 0 means not found yet.
    ASSERT_TRUE(
        WaitUntil([&] { return (window = x11->FindWindow(run.chromium(), "deskhelp test")) != 0; },
                  seconds(10)));
    c.close(window);
    auto status = run.Wait(seconds(30));
    EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << "\n" << run.Output();
    run.ExpectNothingLeft();
  }
}

// An address of another scheme is loaded by the browser itself.
TEST(HostTest, UrlSwitchWithAFileAddress) {
  XServer x;
  TempDir pages;
  WriteFile(pages / "given.html", "<title>given</title>");
  // The / binds more tightly than the +, so the path is complete before it is appended to the
  // scheme.
  std::string given = "file://" + pages / "given.html";
  HostRun run({"--url=" + given}, {});
  ASSERT_TRUE(run.FindChromium());
  EXPECT_TRUE(run.WaitForLog("ClientHandler::OnLoadEnd " + given + " status 200")) << run.Log();
  // Shows that the UI page was not loaded on the way to the given address.
  EXPECT_EQ(run.Log().find("deskhelp/index.html"), std::string::npos);
  run.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(run.Wait(seconds(30)), 0));
  run.ExpectNothingLeft();
}

TEST(HostTest, SignalClosesLikeARequest) {
  XServer x;
  HostRun run({}, {});
  ASSERT_TRUE(run.FindChromium());
  // The signal should meet a host that is fully up, not one that is still starting.
  ASSERT_TRUE(run.WaitForLog("OnLoadEnd https://deskhelp/index.html"));
  run.Signal(SIGTERM);
  auto status = run.Wait(seconds(30));
  // An unhandled SIGTERM would be reported as -15, so 0 shows that the host caught it and shut
  // down in order.
  EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status);
  run.ExpectNothingLeft();
}

TEST(HostTest, MissingOrDeadChromiumIsAnErrorNotAHang) {
  XServer x;
  TempDir tools;
  // The two cases fail at different points: the first path cannot be executed at all, while
  // /bin/false starts and exits with 1 without ever answering.
  struct Case {
    std::string browser;
    std::string message;
  } cases[] = {
      {"/nonexistent/chromium", "cannot start Chromium at /nonexistent/chromium"},
      {"/bin/false", "did not answer on the DevTools pipe (exit code 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser);
    HostRun run({}, {{"DESKHELP_BROWSER", c.browser}});
    auto status = run.Wait(seconds(30));
    EXPECT_TRUE(ExitedWith(status, 1)) << Describe(status);
    // The message has to be in the program's own output, where a person at a terminal sees it, not
    // just in the log file.
    std::string out = run.Output();
    EXPECT_NE(out.find("ERROR: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

TEST(HostTest, ChromiumKilledWhileRunningIsAnError) {
  XServer x;
  HostRun run({}, {});
  ASSERT_TRUE(run.FindChromium());
  ASSERT_TRUE(run.WaitForLog("OnLoadEnd https://deskhelp/index.html"));
  // This relies on the assertion on FindChromium above: chromium() is -1 until that succeeds, and
  // kill with -1 signals every process the user may signal.
  kill(run.chromium(), SIGKILL);
  auto status = run.Wait(seconds(20));
  EXPECT_TRUE(ExitedWith(status, 1)) << Describe(status);
  std::string out = run.Output();
  EXPECT_NE(out.find("ERROR: Chromium ended unexpectedly (killed by signal 9)"), std::string::npos)
      << out;
  // The host has to clean up the profile even though Chromium had no chance to end in order.
  run.ExpectNothingLeft();
}

// --- Remote debugging --------------------------------------------------------

// TCP ports on which any of `pids` listens.
std::set<int> ListeningPorts(const std::vector<pid_t>& pids) {
  // Works in two steps: the links in /proc/PID/fd give the inodes of the sockets these processes
  // hold, then the kernel's TCP tables give the local port for each of those inodes.
  std::set<std::string> inodes;
  for (pid_t pid : pids) {
    // A process can end, or close a descriptor, while its folder is read. With ec, a failed open
    // gives an empty listing and a failed link read an empty path, where an exception would end
    // the test.
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::string target = fs::read_symlink(fd.path(), ec).string();
      // The link of a socket reads like "socket:[12345]". The number starts at position 8, and 14
      // - 9 = 5 characters leave out the closing bracket.
      if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadFile(table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // Split at blanks, the inode is the tenth field, because pairs joined by a colon, such as
      // the two queues, count as one.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // 0A is the listening state; established connections of the same processes are skipped.
      if (state != "0A" || !inodes.count(inode)) continue;
      // The port is the hexadecimal part after the colon: 0100007F:1F98 gives 0x1F98 = 8088.
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

TEST(DebuggingPortTest, OpenOnLoopbackOnlyWithTheSetting) {
  XServer x;
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "DESKHELP_REMOTE_DEBUGGING=1" : "setting off");
    // An empty value has to count as off.
    std::map<std::string, std::string> env{{"DESKHELP_REMOTE_DEBUGGING", on ? "1" : ""}};
    // Only the setting opens it: the command line's debugging switches are
    // refused as unknown options (options_test.cc).
    HostRun run({}, env);
    ASSERT_TRUE(run.FindChromium());
    ASSERT_TRUE(run.WaitForLog("OnLoadEnd https://deskhelp/index.html"));
    // Asks all processes that carry the profile path, since a socket may be held by another one
    // than the main process. The page has loaded by now, so a port that is going to open at
    // start-up should be open.
    std::set<int> ports = ListeningPorts(ProcessesWithArgument(run.profile()));
    if (on) {
      // Comparing the whole set also rules out a second port beside the expected one.
      EXPECT_EQ(ports, std::set<int>{8088});
      EXPECT_TRUE(PortOpen(8088));
      std::string cmd = run.ChromiumCommandLine();
      EXPECT_NE(cmd.find("--remote-debugging-address=127.0.0.1"), std::string::npos) << cmd;
    } else {
      // The message is evaluated only on failure, when the set is not empty, so begin() can be
      // dereferenced.
      EXPECT_TRUE(ports.empty()) << *ports.begin();
      EXPECT_EQ(run.ChromiumCommandLine().find("remote-debugging-port"), std::string::npos);
    }
    run.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(run.Wait(seconds(30)), 0));
  }
}

}  // namespace
}  // namespace deskhelp::test
