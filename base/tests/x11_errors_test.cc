// The shared X error handling against a real X server: each thread's traps
// catch the errors of their own display only, errors nobody traps are not
// fatal, and neither is the X server going away.
// gtest before Xlib, whose macros (None, Bool) break gtest's templates.
// clang-format off
#include <gtest/gtest.h>
#include "base/x11_errors.h"
#include "testing/x_server.h"
// clang-format on

#include <stdlib.h>

#include <atomic>
#include <thread>

// ThreadSanitizer: once the I/O-error handler has returned on a lost
// connection, Xlib's later calls on that display unlock its display lock
// without having taken it. That is Xlib's own bookkeeping on a dead
// connection, which this test keeps using on purpose.
extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so\n"; }

namespace deskhelp::x11 {
namespace {

constexpr Window kNoSuchWindow = 0x1fffffe;

// A request that fails with BadWindow once the server has answered.
void FailOn(Display* display) {
  XMapWindow(display, kNoSuchWindow);
  XSync(display, False);
}

TEST(X11ErrorsTest, TrapsCatchTheErrorsOfTheirOwnDisplayOnEachThread) {
  test::XServer server;
  ASSERT_TRUE(server.ok());
  InstallXErrorHandlers();
  Display* a = XOpenDisplay(server.display().c_str());
  Display* b = XOpenDisplay(server.display().c_str());
  ASSERT_TRUE(a && b);

  {
    XErrorTrap outer(a);
    {
      XErrorTrap inner(b);
      FailOn(a);  // passes the inner trap on to the outer one
      EXPECT_EQ(inner.error_code(), 0);
      EXPECT_EQ(outer.error_code(), BadWindow);
      FailOn(b);
      EXPECT_EQ(inner.error_code(), BadWindow);
    }
  }

  // A trap on one thread sees nothing of another thread's errors, even on
  // the same display; an error no trap takes is logged, never fatal.
  std::atomic<int> other_thread_code{-1};
  XErrorTrap trap(a);
  std::thread([&] {
    XErrorTrap own(b);
    FailOn(b);
    FailOn(a);  // untrapped on this thread
    other_thread_code = own.error_code();
  }).join();
  EXPECT_EQ(other_thread_code, BadWindow);
  EXPECT_EQ(trap.error_code(), 0);
  XCloseDisplay(a);
  XCloseDisplay(b);
}

TEST(X11ErrorsTest, LostConnectionIsReportedNotFatal) {
  InstallXErrorHandlers();
  Display* display = nullptr;
  std::atomic<bool> lost{false};
  {
    // An X server of the test's own, ended while the connection is open.
    std::string previous = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    test::XServer own;
    if (!previous.empty()) setenv("DISPLAY", previous.c_str(), 1);
    ASSERT_TRUE(own.ok());
    display = XOpenDisplay(own.display().c_str());
    ASSERT_TRUE(display);
    KeepAliveOnConnectionLoss(
        display, [](Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); },
        &lost);
  }
  EXPECT_FALSE(ConnectionLost());
  XSync(display, False);  // without the handlers Xlib would exit here
  EXPECT_TRUE(lost);
  EXPECT_TRUE(ConnectionLost());
  XSync(display, False);  // later calls just fail
  XCloseDisplay(display);
}

}  // namespace
}  // namespace deskhelp::x11
