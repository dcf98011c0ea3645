// Whole sessions one after another through one host process: the shell with
// the Conductor, the engine and screen capture here and real Chromium for
// its window, the bundled signaling server over TLS, and one Chromium
// supporter that joins, is granted, sees the screen, moves the pointer over
// the data channel and says BYE, again and again. Every session must leave
// the process with no more threads and descriptors than the first two did
// (they settle what is made once: GStreamer's registry, pools, TLS state).
// RSS and the heap in use are printed, not held to a figure.
//
// 20 sessions under AddressSanitizer, which reports what they leak at
// exit; 5 elsewhere. DESKHELP_SOAK_SESSIONS sets another count.
#include <gtest/gtest.h>
#include <json/json.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "base/allocator.h"
#include "desktop/input_injector.h"
#include "session/tests/session_threads.h"
#include "testing/supporter.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "ui/tests/host_fixture.h"
#include "ui/tests/session_support.h"
#include "ui/ui_origin.h"

#if defined(__SANITIZE_ADDRESS__)
#define DESKHELP_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DESKHELP_SOAK_ASAN 1
#endif
#endif
#ifdef DESKHELP_SOAK_ASAN
// From the sanitizer runtime (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace deskhelp::test {

// The pointer's root position on the test's own X connection (defined at the
// end of the file: Xlib's macros clash with gtest's names).
bool QueryPointer(int* x, int* y);
// Repaints a small square of the desktop (right of the host's window) in a
// colour of `step`'s: the capture sends changes only, once a session's first
// seconds have passed.
void PaintSquare(int step);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace mf = desktop::mouse_flags;

int SessionCount() {
  if (const char* count = getenv("DESKHELP_SOAK_SESSIONS"); count && atoi(count) > 0)
    return atoi(count);
#ifdef DESKHELP_SOAK_ASAN
  return 20;
#else
  return 5;
#endif
}

int CountEntries(const char* dir) {
  return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
int Threads() { return CountEntries("/proc/self/task"); }
int OpenFds() { return CountEntries("/proc/self/fd"); }
long RssKb() {
  std::istringstream in(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return 0;
}
// What /proc/self/fd points at, for a failure's message.
std::string FdTargets() {
  std::string out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    out += entry.path().filename().string() + " -> " +
           fs::read_symlink(entry.path(), error).string() + "\n";
  }
  return out;
}
// Bytes the program holds on the heap: ASan's allocator replaces malloc's.
double HeapInUseMb() {
#ifdef DESKHELP_SOAK_ASAN
  return __sanitizer_get_current_allocated_bytes() / 1048576.0;
#else
  return mallinfo2().uordblks / 1048576.0;
#endif
}
std::string ThreadNames() {
  std::string out;
  for (const auto& entry : fs::directory_iterator("/proc/self/task"))
    out += ReadFile(entry.path().string() + "/comm");
  return out;
}

const char kPage[] =
    "<!DOCTYPE html><title>Soak test</title><body>soak test</body><script>"
    "window.calls = [];"
    "for (const name of ['onSignedIn', 'onConnecting', 'onDisconnected', 'onPeerConnected',"
    "                    'onPeerDisconnected', 'onAccessRequested'])"
    "  window[name] = (...args) => { calls.push([name, ...args]); };"
    "</script>";

class SessionSoakTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new ShellWorld([] { WriteZip("ui.qz", {{"index.html", kPage}}); }, kUiStartPage);
    world_->host->WaitForScript("document.title === 'Soak test'", 60s);
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(world_->ok()) << "X, the signaling server or the shell"; }

  Host& host() { return *world_->host; }
  int CountCalls(const std::string& name) {
    int seen = 0;
    for (const auto& call : host().Eval("calls"))
      if (call[0].asString() == name) ++seen;
    return seen;
  }
  bool WaitForCalls(const std::string& name, int count, std::chrono::milliseconds timeout = 30s) {
    return WaitUntil([&] { return CountCalls(name) >= count; }, timeout);
  }
  // The room the host signed in to last.
  std::string Room() {
    std::string room;
    std::regex id("[0-9]{10}");
    for (const auto& call : host().Eval("calls"))
      if (call[0].asString() == "onSignedIn" && std::regex_match(call[1].asString(), id))
        room = call[1].asString();
    return room;
  }
  int DataChannelMessages(SessionSupporter& supporter) { return supporter.Count("dc-message"); }

  // Session `n` (1-based) from the join to the host's teardown after BYE.
  void RunSession(SessionSupporter& supporter, int n) {
    ASSERT_TRUE(WaitUntil([&] { return !Room().empty(); }, 60s)) << "the host never signed in";
    const int requests = CountCalls("onAccessRequested");
    const int disconnects = CountCalls("onPeerDisconnected");
    const int host_messages = DataChannelMessages(supporter);
    Json::Value arg;
    arg["room"] = Room();
    arg["name"] = "Soak " + std::to_string(n);
    Json::Value joined = supporter.Call("join", arg);
    ASSERT_TRUE(joined["ok"].asBool()) << joined.toStyledString();
    ASSERT_TRUE(WaitForCalls("onAccessRequested", requests + 1));
    host().OnUi([&] { host().app()->handler->GetConductor()->GrantAccess(); });
    ASSERT_FALSE(supporter.WaitFor("granted", 30s, n).isNull());
    Json::Value options;
    options["loopbackOnly"] = false;
    ASSERT_EQ(supporter.Call("start", options), Json::Value(true));

    // Video flows: the supporter decodes the first frame, and then the
    // changes of a screen that changes.
    ASSERT_TRUE(
        WaitUntil([&] { return supporter.Call("stats")["framesDecoded"].asInt() >= 1; }, 60s))
        << supporter.Call("stats").toStyledString();
    const int first = supporter.Call("stats")["framesDecoded"].asInt();
    int step = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          PaintSquare(n * 1000 + ++step);
          return supporter.Call("stats")["framesDecoded"].asInt() >= first + 5;
        },
        60s))
        << supporter.Call("stats").toStyledString();
    // The host's reports (keyboard layout, resolution) come over the data
    // channel, and the supporter's pointer moves go the other way: each
    // session puts the pointer somewhere else.
    EXPECT_TRUE(WaitUntil([&] { return DataChannelMessages(supporter) >= host_messages + 2; }, 20s))
        << DataChannelMessages(supporter) - host_messages << " host messages";
    const int x = 100 + 13 * n, y = 300 + 7 * n;
    for (int step = 3; step >= 0; --step) {
      ASSERT_EQ(
          supporter.Call("send", Mouse(x + 5 * step, y + 5 * step, mf::kMove | mf::kAbsolute)),
          Json::Value(true));
    }
    int px = -1, py = -1;
    EXPECT_TRUE(WaitUntil([&] { return QueryPointer(&px, &py) && px == x && py == y; }, 10s))
        << "pointer at " << px << "," << py << ", sent " << x << "," << y;

    supporter.Call("bye");
    ASSERT_TRUE(WaitForCalls("onPeerDisconnected", disconnects + 1));
    ASSERT_TRUE(WaitUntil([] { return SessionThreads() == 0; }, 10s))
        << SessionThreads() << " session threads left";
  }

  static ShellWorld* world_;
};

ShellWorld* SessionSoakTest::world_;

TEST_F(SessionSoakTest, ThreadsAndDescriptorsStayFlatOverManySessions) {
  const int sessions = SessionCount();
  ASSERT_GE(sessions, 3);
  SessionSupporter supporter(world_->server->port(), world_->ca);
  ASSERT_TRUE(supporter.Start()) << "the supporter did not start";

  int base_threads = 0, base_fds = 0;
  long base_rss = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int n = 1; n <= sessions; ++n) {
    ASSERT_NO_FATAL_FAILURE(RunSession(supporter, n)) << "session " << n;
    if (n <= 2) {
      // The higher of the first two: the libraries' thread pools let idle
      // threads go now and then (fewer after about 3 sessions in 100), and
      // a level read at such a moment is no level to hold the others to.
      base_threads = std::max(base_threads, Threads());
      base_fds = std::max(base_fds, OpenFds());
      base_rss = RssKb();
    } else {
      // The engine's and the capture's threads are joined by now; what the
      // libraries close or end behind them gets a moment.
      EXPECT_TRUE(WaitUntil([&] { return Threads() <= base_threads; }, 5s))
          << "session " << n << ": " << Threads() << " threads, " << base_threads
          << " after sessions 1-2:\n"
          << ThreadNames();
      EXPECT_TRUE(WaitUntil([&] { return OpenFds() <= base_fds; }, 5s))
          << "session " << n << ": " << OpenFds() << " descriptors, " << base_fds
          << " after sessions 1-2:\n"
          << FdTargets();
    }
    std::printf("session %2d: RSS %6.1f MB, %2d threads, %3d fds, heap in use %5.1f MB\n", n,
                RssKb() / 1024.0, Threads(), OpenFds(), HeapInUseMb());
    std::fflush(stdout);
    if (::testing::Test::HasFailure()) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d sessions in %.0f s; RSS %+.1f MB from session 2 (printed only)\n", sessions,
              seconds, (RssKb() - base_rss) / 1024.0);
}

}  // namespace
}  // namespace deskhelp::test

int main(int argc, char** argv) {
  // As the host program does at start, so that the RSS printed is the host's.
  deskhelp::SetUpAllocatorForStreaming();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

bool deskhelp::test::QueryPointer(int* x, int* y) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  ::Window root, child;
  int wx, wy;
  unsigned mask;
  const bool ok =
      XQueryPointer(display, DefaultRootWindow(display), &root, &child, x, y, &wx, &wy, &mask);
  XCloseDisplay(display);
  return ok;
}

void deskhelp::test::PaintSquare(int step) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  ::Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSetForeground(display, gc, (static_cast<unsigned>(step) * 0x9E3779u) & 0xFFFFFF);
  XFillRectangle(display, root, gc, 1500, 480, 64, 64);
  XFreeGC(display, gc);
  XSync(display, False);
  XCloseDisplay(display);
}
