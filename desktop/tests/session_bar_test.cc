// The session bar: how it cleans and words the supporter's name, and the bar
// itself on a private Xvfb, watched and attacked from a second X client: it
// maps with its states, follows updates, comes back when unmapped or
// destroyed, ends on its button and on the shortcut, and leaves nothing
// behind.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/session_bar_x11.h"
#include "testing/x_client.h"
#include "testing/x_server.h"

namespace deskhelp::desktop {
namespace {

using namespace std::chrono_literals;

}  // namespace
}  // namespace deskhelp::desktop

// ThreadSanitizer: fontconfig, Pango, cairo and GLib are not instrumented,
// and their own synchronization is partly invisible to it, so what they
// touch through its interceptors looks raced; code outside the program is
// ignored. LeakSanitizer: fontconfig loses a few hundred bytes once, while
// it reads its configuration files (its stack has no frames of ours).
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace deskhelp::desktop {
namespace {

TEST(SessionBarTextTest, NamesAreCleanedAsTheWindowCleansThem) {
  const std::string x64(64, 'x');
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"Sam from IT", "Sam from IT"},
      // Bidirectional overrides, isolates and zero-width characters go.
      {"Sam\u202eTI morf", "SamTI morf"},
      {"\u2066Kim\u2069 \u200bLee\u200d", "Kim Lee"},
      // Controls and separators are blanks, folded and trimmed.
      {"  Kim\n\tLee\r\n ", "Kim Lee"},
      {"a\u2028b\u2029c\u0085d", "a b c d"},
      {"", "A supporter"},
      {"\u200b\u202e\n", "A supporter"},
      // Invalid UTF-8 is replaced, never passed on.
      {"\xff\xfeSam", "\ufffd\ufffdSam"},
      {"Sa\xc3", "Sa\ufffd"},
      // Right-to-left and other scripts are kept as they are.
      {"سامي من الدعم", "سامي من الدعم"},
      {"李小龙", "李小龙"},
      // At most 64 characters.
      {x64, x64},
      {x64 + "y", x64 + "\u2026"},
      {x64 + "   ", x64},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanSupporterName(c.name), c.shown) << c.name;
}

TEST(SessionBarTextTest, SaysWhetherTheSupporterControlsTheMouseAndKeyboard) {
  EXPECT_EQ(SessionBarText({"Sam", true, true}), "Sam controls your mouse and keyboard");
  EXPECT_EQ(SessionBarText({"Sam", true, false}),
            "Sam sees your screen; mouse and keyboard are yours");
  EXPECT_EQ(SessionBarText({"Sam", false, true}), "Sam may connect now");
  EXPECT_EQ(SessionBarText({"Sam\u202e\n", true, true}), "Sam controls your mouse and keyboard");
}

TEST(SessionBarViewTest, ALongNameIsCutToTheWidthAndTheButtonStaysWhole) {
  SessionBarView view;
  view.Layout({"Sam", true, true}, true, 1024);
  const int short_width = view.width();
  EXPECT_GT(short_width, 300);
  EXPECT_LT(view.height(), 80);
  view.Layout({std::string(64, 'W'), true, true}, true, 1024);
  EXPECT_EQ(view.width(), 760) << "at most 760 pixels";
  view.Layout({std::string(64, 'W'), true, true}, true, 420);
  EXPECT_EQ(view.width(), 420);
  EXPECT_TRUE(view.InButton(420 - 20, view.height() / 2));
  EXPECT_FALSE(view.InButton(30, view.height() / 2));
  // Laid out again short, it is as narrow as before.
  view.Layout({"Sam", true, true}, true, 1024);
  EXPECT_EQ(view.width(), short_width);
}

int BarThreads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "session-bar") ++count;
  }
  if (dir) closedir(dir);
  return count;
}

// Another client of the display: what the supporter could do through it.
class SessionBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = test::Xvfb::Start(1024, 768);
    ASSERT_TRUE(xvfb_) << "cannot start Xvfb";
    other_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_TRUE(other_);
  }
  void TearDown() override {
    if (other_) XCloseDisplay(other_);
    xvfb_.reset();
  }

  std::unique_ptr<SessionBar> Show(SessionBarState state) {
    std::string error;
    auto bar = SessionBar::Show(
        xvfb_->display(), state, [this] { ++ended_; }, &error);
    EXPECT_TRUE(bar) << error;
    return bar;
  }
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
    for (auto end = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms))
      if (done()) return true;
    return done();
  }
  bool Viewable(Window window) {
    XWindowAttributes attributes{};
    return window && XGetWindowAttributes(other_, window, &attributes) &&
           attributes.map_state == IsViewable;
  }
  std::string Title(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(other_, window, XInternAtom(other_, "_NET_WM_NAME", False), 0, 1024,
                           False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return title;
  }
  std::vector<std::string> States(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> states;
    if (XGetWindowProperty(other_, window, XInternAtom(other_, "_NET_WM_STATE", False), 0, 32,
                           False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* name = XGetAtomName(other_, atoms[i]);
        states.push_back(name);
        XFree(name);
      }
      XFree(data);
    }
    return states;
  }
  void Key(const std::vector<KeySym>& keys) {
    for (KeySym key : keys) XTestFakeKeyEvent(other_, XKeysymToKeycode(other_, key), True, 0);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
      XTestFakeKeyEvent(other_, XKeysymToKeycode(other_, *it), False, 0);
    XSync(other_, False);
  }
  void Click(int x, int y) {
    XTestFakeMotionEvent(other_, -1, x, y, 0);
    XTestFakeButtonEvent(other_, 1, True, 0);
    XTestFakeButtonEvent(other_, 1, False, 0);
    XSync(other_, False);
  }

  std::unique_ptr<test::Xvfb> xvfb_;
  Display* other_ = nullptr;
  std::atomic<int> ended_{0};
};

TEST_F(SessionBarTest, MapsOnTopFollowsUpdatesAndComesBack) {
  auto bar = Show({"Sam \u202eTI", true, true});
  ASSERT_TRUE(WaitFor([&] { return Viewable(bar->window()); })) << "the bar is mapped";
  Window window = bar->window();
  EXPECT_EQ(Title(window), "deskhelp session: Sam TI controls your mouse and keyboard");
  std::vector<std::string> states = States(window);
  for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                            "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
    EXPECT_NE(std::find(states.begin(), states.end(), state), states.end()) << state;
  XWMHints* hints = XGetWMHints(other_, window);
  ASSERT_TRUE(hints);
  EXPECT_TRUE((hints->flags & InputHint) && !hints->input) << "it never takes the focus";
  XFree(hints);
  // Top centre of the screen.
  XWindowAttributes attributes{};
  XGetWindowAttributes(other_, window, &attributes);
  EXPECT_NEAR(attributes.x + attributes.width / 2, 512, 1);
  EXPECT_LT(attributes.y, 20);

  bar->Update({"Sam \u202eTI", true, false});
  EXPECT_TRUE(WaitFor([&] {
    return Title(window) ==
           "deskhelp session: Sam TI sees your screen; mouse and keyboard are yours";
  }));

  XUnmapWindow(other_, window);
  XSync(other_, False);
  EXPECT_TRUE(WaitFor([&] { return Viewable(window); })) << "mapped again after an unmap";

  // A window over it is put below it again.
  XSetWindowAttributes cover_attributes{};
  cover_attributes.override_redirect = True;
  Window cover =
      XCreateWindow(other_, DefaultRootWindow(other_), 0, 0, 1024, 200, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect, &cover_attributes);
  XMapRaised(other_, cover);
  XSync(other_, False);
  auto on_top = [&] {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(other_, DefaultRootWindow(other_), &root, &parent, &children, &count))
      return false;
    bool top = count > 0 && children[count - 1] == window;
    XFree(children);
    return top;
  };
  EXPECT_TRUE(WaitFor(on_top)) << "raised over a window that covered it";

  // Dragged aside by the person, it stays there, also when made anew.
  auto position = [&](Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(other_, w, &a);
    return std::pair(a.x, a.y);
  };
  auto [x0, y0] = position(window);
  XTestFakeMotionEvent(other_, -1, x0 + 30, y0 + 10, 0);
  XTestFakeButtonEvent(other_, 1, True, 0);
  XTestFakeMotionEvent(other_, -1, x0 + 30 - 200, y0 + 10 + 300, 0);
  XTestFakeButtonEvent(other_, 1, False, 0);
  XSync(other_, False);
  EXPECT_TRUE(WaitFor([&] { return position(window) == std::pair(x0 - 200, y0 + 300); }))
      << "dragged from " << x0 << "," << y0 << " to " << position(window).first << ","
      << position(window).second;
  EXPECT_EQ(ended_, 0) << "a drag is no click on End session";

  XDestroyWindow(other_, window);
  XSync(other_, False);
  EXPECT_TRUE(WaitFor([&] { return bar->window() != window && Viewable(bar->window()); }))
      << "made anew after it was destroyed";
  EXPECT_EQ(Title(bar->window()),
            "deskhelp session: Sam TI sees your screen; mouse and keyboard are yours");
  EXPECT_EQ(position(bar->window()), std::pair(x0 - 200, y0 + 300));
  EXPECT_EQ(ended_, 0);

  window = bar->window();
  bar.reset();
  XSync(other_, False);
  EXPECT_FALSE(Viewable(window));
  EXPECT_EQ(BarThreads(), 0);
}

TEST_F(SessionBarTest, GoesToTheTopOfThePrimaryMonitorBelowATopPanel) {
  auto client = test::XClient::Open(xvfb_->display());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SetPrimaryMonitor(512, 0, 512, 768));
  // A panel 40 pixels high at the top, as a window manager says it.
  long area[4] = {0, 40, 1024, 728};
  XChangeProperty(other_, DefaultRootWindow(other_), XInternAtom(other_, "_NET_WORKAREA", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  XSync(other_, False);
  auto bar = Show({"Sam", true, true});
  ASSERT_TRUE(WaitFor([&] { return Viewable(bar->window()); }));
  XWindowAttributes attributes{};
  XGetWindowAttributes(other_, bar->window(), &attributes);
  EXPECT_NEAR(attributes.x + attributes.width / 2, 768, 1);
  EXPECT_EQ(attributes.y, 46);
}

TEST_F(SessionBarTest, TheButtonAndTheShortcutEndTheSession) {
  auto bar = Show({"Sam", true, true});
  ASSERT_TRUE(WaitFor([&] { return Viewable(bar->window()); }));
  XWindowAttributes attributes{};
  XGetWindowAttributes(other_, bar->window(), &attributes);
  // Beside the button: nothing.
  Click(attributes.x + 30, attributes.y + attributes.height / 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended_, 0) << "a click off the button ends nothing";
  Click(attributes.x + attributes.width - 40, attributes.y + attributes.height / 2);
  EXPECT_TRUE(WaitFor([&] { return ended_ == 1; })) << "End session";
  bar.reset();

  // The shortcut, with Num Lock on too; Ctrl+Alt+E alone ends nothing.
  bar = Show({"Sam", true, true});
  ASSERT_TRUE(WaitFor([&] { return Viewable(bar->window()); }));
  Key({XK_Control_L, XK_Alt_L, XK_e});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended_, 1);
  Key({XK_Num_Lock});
  Key({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_e});
  EXPECT_TRUE(WaitFor([&] { return ended_ == 2; })) << kEndSessionShortcut;
  Key({XK_Num_Lock});
  bar.reset();
  // The grab goes with the bar.
  Key({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_e});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended_, 2);
}

TEST_F(SessionBarTest, AShortcutAnotherProgramHoldsIsNotOffered) {
  {
    auto bar = Show({"Sam", true, true});
    ASSERT_TRUE(WaitFor([&] { return Viewable(bar->window()); }));
    EXPECT_TRUE(bar->shortcut());
  }
  // Another program holds Ctrl+Alt+Shift+E (with Num Lock only, even).
  XGrabKey(other_, XKeysymToKeycode(other_, XK_e), ControlMask | Mod1Mask | ShiftMask | Mod2Mask,
           DefaultRootWindow(other_), True, GrabModeAsync, GrabModeAsync);
  XSync(other_, False);
  auto bar = Show({"Sam", true, true});
  ASSERT_TRUE(WaitFor([&] { return Viewable(bar->window()); }));
  EXPECT_FALSE(bar->shortcut()) << "named on the bar while only partly its own";
  // Its button still ends the session.
  XWindowAttributes attributes{};
  XGetWindowAttributes(other_, bar->window(), &attributes);
  Click(attributes.x + attributes.width - 40, attributes.y + attributes.height / 2);
  EXPECT_TRUE(WaitFor([&] { return ended_ == 1; }));
}

}  // namespace
}  // namespace deskhelp::desktop
