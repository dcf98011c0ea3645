// Input injection and keyboard layouts against a real X server: a private
// Xvfb per test and a listening client of the test's own (a window that has
// the focus and records what it is sent, characters read through an input
// context as applications read them).
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, ...) break gtest's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/input_injector.h"
#include "desktop/keyboard_layout.h"
#include "desktop/screen_size.h"
#include "testing/wait.h"
#include "testing/x_client.h"
#include "testing/x_server.h"

namespace deskhelp::desktop {
namespace {

using test::Xvfb;
namespace mf = mouse_flags;

struct Event {
  int type = 0;
  unsigned detail = 0;  // keycode or button
  unsigned state = 0;   // modifiers and group of a key event
  KeySym keysym = NoSymbol;
  std::string text;  // what a key press types, UTF-8
  int x_root = 0;
  int y_root = 0;
};

// A full-screen window with the keyboard focus that records key, button
// and motion events.
class Listener {
 public:
  explicit Listener(const std::string& display) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, DisplayWidth(dpy_, screen),
                            DisplayHeight(dpy_, screen), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(dpy_, window_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
    im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
    if (im_) {
      ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                      window_, XNFocusWindow, window_, nullptr);
    }
    XSync(dpy_, False);
  }
  ~Listener() {
    if (ic_) XDestroyIC(ic_);
    if (im_) XCloseIM(im_);
    if (dpy_) XCloseDisplay(dpy_);
  }

  bool ok() const { return dpy_ && ic_; }
  Display* get() const { return dpy_; }

  // Reads events until `done` holds for what was recorded, or 3 s pass.
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (true) {
      Pump();
      if (done(events_)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  bool WaitCount(int type, size_t count) {
    return WaitUntil([&](const std::vector<Event>&) { return Count(type) >= count; });
  }
  size_t Count(int type) const {
    size_t n = 0;
    for (const Event& e : events_) n += e.type == type;
    return n;
  }
  size_t Count(int type, unsigned keycode) const {
    size_t n = 0;
    for (const Event& e : events_) n += e.type == type && e.detail == keycode;
    return n;
  }
  // Everything typed so far.
  std::string Text() const {
    std::string text;
    for (const Event& e : events_) text += e.text;
    return text;
  }
  std::vector<Event> Take() {
    std::vector<Event> taken;
    taken.swap(events_);
    return taken;
  }
  Point Pointer() {
    Window root, child;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
  // Waits until the pointer is at `want` (or 3 s pass); returns where it is.
  Point WaitPointer(Point want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    Point at = Pointer();
    while (!(at == want) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      at = Pointer();
    }
    return at;
  }

 private:
  void Pump() {
    while (XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      if (XFilterEvent(&event, None)) continue;
      Event e;
      e.type = event.type;
      switch (event.type) {
        case KeyPress: {
          e.detail = event.xkey.keycode;
          e.state = event.xkey.state;
          char buffer[64] = {};
          Status status = 0;
          const int n =
              Xutf8LookupString(ic_, &event.xkey, buffer, sizeof(buffer), &e.keysym, &status);
          if (status == XLookupChars || status == XLookupBoth) e.text.assign(buffer, n);
          break;
        }
        case KeyRelease: {
          e.detail = event.xkey.keycode;
          char buffer[64] = {};
          XLookupString(&event.xkey, buffer, sizeof(buffer), &e.keysym, nullptr);
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          e.detail = event.xbutton.button;
          e.x_root = event.xbutton.x_root;
          e.y_root = event.xbutton.y_root;
          break;
        case MotionNotify:
          e.x_root = event.xmotion.x_root;
          e.y_root = event.xmotion.y_root;
          break;
        default:
          continue;
      }
      events_.push_back(e);
    }
  }

  Display* dpy_ = nullptr;
  Window window_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  std::vector<Event> events_;
};

class InputTest : public ::testing::Test {
 protected:
  void Start(int width = 1920, int height = 1080) {
    xvfb_ = Xvfb::Start(width, height);
    ASSERT_TRUE(xvfb_) << "cannot start Xvfb";
    // Set the layout by its rules, as a desktop session does, so that the
    // rules names are there to read.
    ASSERT_TRUE(test::SetKeyboardLayout(xvfb_->display(), "us"));
    listener_ = std::make_unique<Listener>(xvfb_->display());
    ASSERT_TRUE(listener_->ok()) << "no listening window with an input context";
    std::string error;
    injector_ = InputInjector::Create(xvfb_->display(), &error);
    ASSERT_TRUE(injector_) << error;
  }
  void MoveTo(int x, int y) { injector_->InjectMouseEvent(x, y, mf::kMove | mf::kAbsolute, 0); }
  // A key press and release as two calls; waits until the listener has both.
  // It waits for this key's own release: a key sent just before (a Num Lock
  // toggle) would otherwise end the wait with its release, and this key's
  // events would fall into what the next call takes.
  void Tap(int scan_code) {
    const unsigned keycode = scan_code + 8;  // the evdev keycode of a one-byte scan code
    const size_t releases = listener_->Count(KeyRelease, keycode);
    injector_->InjectScanCode(scan_code, true);
    injector_->InjectScanCode(scan_code, false);
    ASSERT_TRUE(listener_->WaitUntil([&](const std::vector<Event>&) {
      return listener_->Count(KeyRelease, keycode) > releases;
    }));
  }
  // Types each code unit, then waits until `characters` key presses that
  // type something have arrived (the modifiers pressed for them type
  // nothing); returns what they typed.
  std::string Type(const std::u16string& units, size_t characters) {
    listener_->Take();
    for (const char16_t unit : units) injector_->InjectUnicodeKey(unit);
    listener_->WaitUntil([&](const std::vector<Event>& events) {
      return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
               return e.type == KeyPress && !e.text.empty();
             })) >= characters;
    });
    return listener_->Text();
  }

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<InputInjector> injector_;
};

TEST(NormaliseTest, PixelsGiveTheNormalisedNumbersAndBack) {
  struct Case {
    int32_t pixel;
    int extent;
    int32_t normalised;
  };
  const Case cases[] = {
      {0, 1920, 1},        {960, 1920, 32769},          {1919, 1920, 65502},
      {0, 1080, 1},        {1079, 1080, 65476},         {-5, 1920, -171},
      {1920, 1920, 65537}, {0x7fffffff, 1, 0x7fffffff}, {-0x7fffffff, 1, -0x7fffffff - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormaliseCoordinate(c.pixel, c.extent), c.normalised)
        << c.pixel << " of " << c.extent;
  }
  // Every pixel of these screens comes back to itself.
  for (const int extent : {1, 641, 768, 1080, 1366, 1920, 2560, 3840, 7680}) {
    for (int pixel = 0; pixel < extent; ++pixel) {
      ASSERT_EQ(PixelFromNormalised(NormaliseCoordinate(pixel, extent), extent), pixel)
          << pixel << " of " << extent;
    }
  }
}

TEST(KeyboardLayoutNameTest, LanguageIdsGiveTheirNames) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0x0409, "en-us-qwerty"},
      {0x0809, "en-us-qwerty"},
      {0x0407, "de-de-qwertz"},
      {0x0807, "de-ch-qwertz"},
      {0x0C07, "de-de-qwertz"},
      {0x040C, "fr-fr-azerty"},
      {0x100C, "fr-ch-qwertz"},
      {0x080C, "fr-fr-azerty"},
      {0x0C0C, "fr-fr-azerty"},
      {0x0410, "it-it-qwerty"},
      {0x0810, "it-it-qwerty"},
      {0x041D, "sv-se-qwerty"},
      {0x081D, "sv-se-qwerty"},
      {0x0C0A, "failsafe"},
      {0x040A, "failsafe"},
      {0x0411, "failsafe"},
      {0x0000, "failsafe"},
      // The device half of a layout handle is not looked at.
      {0xF0020807, "de-ch-qwertz"},
      {0x0407100C, "fr-ch-qwertz"},
  };
  for (const auto& [id, name] : cases) {
    EXPECT_EQ(KeyboardLayoutName(id), name) << std::hex << id;
  }
}

TEST_F(InputTest, AbsoluteMovesLandOnThePixelGiven) {
  ASSERT_NO_FATAL_FAILURE(Start(1920, 1080));
  const std::pair<Point, Point> cases[] = {
      {{0, 0}, {0, 0}},           {{960, 540}, {960, 540}}, {{1919, 1079}, {1919, 1079}},
      {{1, 1078}, {1, 1078}},     {{-5, 10}, {0, 10}},      {{2500, 5000}, {1919, 1079}},
      {{1234, 777}, {1234, 777}},
  };
  for (const auto& [sent, want] : cases) {
    MoveTo(sent.x, sent.y);
    const Point at = listener_->WaitPointer(want);
    EXPECT_EQ(at, want) << "sent " << sent.x << "," << sent.y << ": at " << at.x << "," << at.y;
  }
}

TEST_F(InputTest, AbsoluteMovesOnAnotherScreenSize) {
  ASSERT_NO_FATAL_FAILURE(Start(1366, 768));
  for (const Point p : {Point{0, 0}, Point{683, 384}, Point{1365, 767}, Point{1000, 1}}) {
    MoveTo(p.x, p.y);
    const Point at = listener_->WaitPointer(p);
    EXPECT_EQ(at, p) << "sent " << p.x << "," << p.y << ": at " << at.x << "," << at.y;
  }
}

TEST_F(InputTest, PrimaryScreenRightOfAnotherGetsThePointerAndTheSize) {
  ASSERT_NO_FATAL_FAILURE(Start(1920, 1080));
  auto screen = PrimaryScreen::Create(xvfb_->display());
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->GetRect(), Rect::MakeXYWH(0, 0, 1920, 1080));
  // After the injector (and its screen) exist: the change must be noticed.
  auto client = test::XClient::Open(xvfb_->display());
  ASSERT_TRUE(client->SetPrimaryMonitor(1000, 200, 800, 600));
  EXPECT_EQ(screen->GetRect(), Rect::MakeXYWH(1000, 200, 800, 600));
  EXPECT_EQ(screen->GetSize(), (Size{800, 600}));
  const std::pair<Point, Point> cases[] = {
      {{0, 0}, {1000, 200}},
      {{799, 599}, {1799, 799}},
      {{400, 300}, {1400, 500}},
      {{-50, 900}, {1000, 799}},  // clipped to the primary screen
  };
  for (const auto& [sent, want] : cases) {
    MoveTo(sent.x, sent.y);
    const Point at = listener_->WaitPointer(want);
    EXPECT_EQ(at, want) << "sent " << sent.x << "," << sent.y << ": at " << at.x << "," << at.y;
  }
}

TEST_F(InputTest, RelativeMovesGoByTheNormalisedNumbers) {
  ASSERT_NO_FATAL_FAILURE(Start(1920, 1080));
  MoveTo(100, 100);
  ASSERT_EQ(listener_->WaitPointer({100, 100}), (Point{100, 100}));
  // 10 and 5 pixels normalise to 342 and 304.
  injector_->InjectMouseEvent(10, 5, mf::kMove, 0);
  const Point want{100 + NormaliseCoordinate(10, 1920), 100 + NormaliseCoordinate(5, 1080)};
  const Point at = listener_->WaitPointer(want);
  EXPECT_EQ(at, want) << at.x << "," << at.y;
}

TEST_F(InputTest, ButtonsAndWheelsGiveTheirButtons) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Step {
    int32_t flags;
    int32_t data;
    std::vector<std::pair<int, unsigned>> events;  // type, button
  };
  const Step steps[] = {
      {mf::kLeftDown, 0, {{ButtonPress, 1}}},
      {mf::kLeftUp, 0, {{ButtonRelease, 1}}},
      {mf::kRightDown | mf::kRightUp, 0, {{ButtonPress, 3}, {ButtonRelease, 3}}},
      {mf::kMiddleDown, 0, {{ButtonPress, 2}}},
      {mf::kMiddleUp, 0, {{ButtonRelease, 2}}},
      {mf::kXDown, 1, {{ButtonPress, 8}}},
      {mf::kXUp, 1, {{ButtonRelease, 8}}},
      {mf::kXDown, 2, {{ButtonPress, 9}}},
      {mf::kXUp, 2, {{ButtonRelease, 9}}},
      {mf::kWheel, 120, {{ButtonPress, 4}, {ButtonRelease, 4}}},
      {mf::kWheel,
       -240,
       {{ButtonPress, 5}, {ButtonRelease, 5}, {ButtonPress, 5}, {ButtonRelease, 5}}},
      {mf::kWheel, 60, {}},
      {mf::kWheel, 60, {{ButtonPress, 4}, {ButtonRelease, 4}}},
      {mf::kWheel, -90, {}},
      {mf::kWheel, -90, {{ButtonPress, 5}, {ButtonRelease, 5}}},  // 60 left over
      {mf::kWheel, -60, {{ButtonPress, 5}, {ButtonRelease, 5}}},
      {mf::kHWheel, 120, {{ButtonPress, 7}, {ButtonRelease, 7}}},
      {mf::kHWheel, -120, {{ButtonPress, 6}, {ButtonRelease, 6}}},
      {mf::kHWheel, -40, {}},
      {mf::kWheel, 40, {}},  // each wheel adds up on its own
      {mf::kHWheel, -80, {{ButtonPress, 6}, {ButtonRelease, 6}}},
      {mf::kWheel, 80, {{ButtonPress, 4}, {ButtonRelease, 4}}},
  };
  MoveTo(300, 200);
  ASSERT_EQ(listener_->WaitPointer({300, 200}), (Point{300, 200}));
  listener_->WaitUntil([](const std::vector<Event>& e) { return !e.empty(); });
  listener_->Take();
  int step_number = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << step_number++);
    // Without the move flag the position given does not move the pointer.
    injector_->InjectMouseEvent(10, 20, step.flags, step.data);
    // A key after each step marks where its events end.
    Tap(0x1E);
    std::vector<Event> events = listener_->Take();
    events.resize(events.size() - 2);
    std::vector<std::pair<int, unsigned>> got;
    for (const Event& e : events) {
      if (e.type == MotionNotify) continue;
      got.emplace_back(e.type, e.detail);
      EXPECT_EQ(e.x_root, 300);
      EXPECT_EQ(e.y_root, 200);
    }
    EXPECT_EQ(got, step.events);
  }
  // With it, the pointer moves first and the button acts there.
  injector_->InjectMouseEvent(500, 400, mf::kMove | mf::kAbsolute | mf::kRightDown, 0);
  ASSERT_TRUE(listener_->WaitCount(ButtonPress, 1));
  for (const Event& e : listener_->Take()) {
    if (e.type != ButtonPress) continue;
    EXPECT_EQ(e.detail, 3u);
    EXPECT_EQ(e.x_root, 500);
    EXPECT_EQ(e.y_root, 400);
  }
}

TEST_F(InputTest, ScanCodesGiveTheirKeysOnTheUsLayout) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    int scan_code;
    unsigned keycode;
    KeySym keysym;
  };
  const Case cases[] = {
      {0x1E, 38, XK_a},
      {0x10, 24, XK_q},
      {0x2C, 52, XK_z},
      {0x32, 58, XK_m},
      {0x02, 10, XK_1},
      {0x0B, 19, XK_0},
      {0x3B, 67, XK_F1},
      {0x44, 76, XK_F10},
      {0x57, 95, XK_F11},
      {0x58, 96, XK_F12},
      {0x01, 9, XK_Escape},
      {0x0F, 23, XK_Tab},
      {0x0E, 22, XK_BackSpace},
      {0x1C, 36, XK_Return},
      {0x39, 65, XK_space},
      {0x1D, 37, XK_Control_L},
      {0x2A, 50, XK_Shift_L},
      {0x38, 64, XK_Alt_L},
      {0x54, 107, XK_Print},
      {0xE048, 111, XK_Up},
      {0xE050, 116, XK_Down},
      {0xE04B, 113, XK_Left},
      {0xE04D, 114, XK_Right},
      {0xE047, 110, XK_Home},
      {0xE04F, 115, XK_End},
      {0xE049, 112, XK_Prior},
      {0xE051, 117, XK_Next},
      {0xE052, 118, XK_Insert},
      {0xE053, 119, XK_Delete},
      {0xE01D, 105, XK_Control_R},
      {0xE038, 108, XK_Alt_R},
      {0xE01C, 104, XK_KP_Enter},
      {0xE035, 106, XK_KP_Divide},
      {0xE05B, 133, XK_Super_L},
      {0xE05C, 134, XK_Super_R},
      {0xE05D, 135, XK_Menu},
      {0xE037, 107, XK_Print},
      {0xE11D, 127, XK_Pause},
      // Only the low 16 bits count.
      {0x7FFF001E, 38, XK_a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scan code 0x" << std::hex << c.scan_code);
    listener_->Take();
    injector_->InjectScanCode(c.scan_code, true);
    ASSERT_TRUE(listener_->WaitCount(KeyPress, 1));
    injector_->InjectScanCode(c.scan_code, false);
    ASSERT_TRUE(listener_->WaitCount(KeyRelease, 1));
    const std::vector<Event> events = listener_->Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, KeyPress);
    EXPECT_EQ(events[1].type, KeyRelease);
    for (const Event& e : events) {
      EXPECT_EQ(e.detail, c.keycode);
      EXPECT_EQ(e.keysym, c.keysym);
    }
  }
  // F13 to F24: the keys themselves, whatever keysyms the layout gives them
  // (some none at all).
  const std::pair<int, unsigned> function_keys[] = {
      {0x64, 191}, {0x65, 192}, {0x66, 193}, {0x67, 194}, {0x68, 195}, {0x69, 196},
      {0x6A, 197}, {0x6B, 198}, {0x6C, 199}, {0x6D, 200}, {0x6E, 201}, {0x76, 202},
  };
  for (const auto& [scan_code, keycode] : function_keys) {
    SCOPED_TRACE(::testing::Message() << "scan code 0x" << std::hex << scan_code);
    listener_->Take();
    injector_->InjectScanCode(scan_code, true);
    ASSERT_TRUE(listener_->WaitCount(KeyPress, 1));
    injector_->InjectScanCode(scan_code, false);
    ASSERT_TRUE(listener_->WaitCount(KeyRelease, 1));
    const std::vector<Event> events = listener_->Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].detail, keycode);
    EXPECT_EQ(events[1].detail, keycode);
  }
  // Codes without a key send nothing: the next key is the first to arrive.
  listener_->Take();
  for (const int code : {0x00, 0x5A, 0xE0FF, 0xE02A, 0x9E}) {
    injector_->InjectScanCode(code, true);
    injector_->InjectScanCode(code, false);
  }
  Tap(0x1E);
  const std::vector<Event> events = listener_->Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].detail, 38u);
}

class UnicodeTest : public InputTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnicodeTest, CharactersArriveAsThemselves) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(test::SetKeyboardLayout(xvfb_->display(), GetParam()));
  EXPECT_EQ(Type(u"é€ßЖ中", 5), "é€ßЖ中");
  // A character beyond U+FFFF as its two surrogates.
  EXPECT_EQ(Type(u"\U0001F600x", 2), "😀x");
  // Lone surrogates are dropped: a low one alone, a high one followed by a
  // character, a high one followed by another high one.
  const std::u16string lone = {0xDC00, u'a', 0xD83D, u'b', 0xD83D, 0xD83D, 0xDE00};
  EXPECT_EQ(Type(lone, 3), "ab😀");
  // More characters than slots, in groups: bindings are reused.
  EXPECT_EQ(Type(u"ABCDEFGH", 8) + Type(u"ijklmnop", 8) + Type(u"çñøå", 4), "ABCDEFGHijklmnopçñøå");
  // Neither Shift nor Caps Lock changes what is typed.
  Tap(0x3A);  // Caps Lock on
  EXPECT_EQ(Type(u"éaß", 3), "éaß");
  injector_->InjectScanCode(0x2A, true);  // Shift held
  EXPECT_EQ(Type(u"éaЖ", 3), "éaЖ");
  injector_->InjectScanCode(0x2A, false);
  Tap(0x3A);  // Caps Lock off
  EXPECT_EQ(Type(u"éA", 2), "éA");
}

INSTANTIATE_TEST_SUITE_P(Layouts, UnicodeTest, ::testing::Values("us", "de", "fr"));

// Which key types a character: its own key of the layout, with the
// modifiers or group it needs (and the state put back after), or a spare
// keycode when the layout lacks it or the state in force rules its own key
// out.
TEST_F(InputTest, CharactersOfTheLayoutGoOnTheirOwnKeysOthersOnSpareOnes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::set<unsigned> spare;  // keycodes without symbols before any typing
  {
    XkbDescPtr xkb = XkbGetMap(listener_->get(), XkbKeySymsMask, XkbUseCoreKbd);
    for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) {
      if (XkbKeyNumSyms(xkb, k) == 0) spare.insert(k);
    }
    XkbFreeKeyboard(xkb, 0, True);
  }
  constexpr unsigned kMods = ShiftMask | LockMask | Mod5Mask;
  constexpr unsigned kSpare = 0;
  struct Case {
    const char* layout;
    char16_t unit;
    unsigned keycode;  // kSpare: any spare keycode
    unsigned mods;     // of kMods, on the press that types it
    int group;
    const char* text;
  };
  const Case cases[] = {
      {"us", u'a', 38, 0, 0, "a"},
      {"us", u'A', 38, ShiftMask, 0, "A"},
      {"us", u'!', 10, ShiftMask, 0, "!"},
      {"us", u' ', 65, 0, 0, " "},
      {"us", u'\r', 36, 0, 0, "\r"},
      {"us", u'é', kSpare, 0, 0, "é"},
      {"us", u'中', kSpare, 0, 0, "中"},
      {"de", u'ß', 20, 0, 0, "ß"},
      {"de", u'€', 26, Mod5Mask, 0, "€"},  // AltGr+E
      {"de", u'@', 24, Mod5Mask, 0, "@"},  // AltGr+Q
      {"de", u'Ж', kSpare, 0, 0, "Ж"},
      {"us,ru", u'ж', 47, 0, 1, "ж"},  // the second group's ;-key
      {"us,ru", u'Ж', 47, ShiftMask, 1, "Ж"},
  };
  std::string layout;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.layout << " U+" << std::hex << int(c.unit));
    if (layout != c.layout) {
      layout = c.layout;
      ASSERT_TRUE(test::SetKeyboardLayout(xvfb_->display(), layout));
    }
    ASSERT_EQ(Type(std::u16string(1, c.unit), 1), c.text);
    std::vector<Event> typed;
    for (const Event& e : listener_->Take()) {
      if (e.type == KeyPress && !e.text.empty()) typed.push_back(e);
    }
    ASSERT_EQ(typed.size(), 1u);
    if (c.keycode == kSpare) {
      EXPECT_TRUE(spare.count(typed[0].detail)) << "keycode " << typed[0].detail;
    } else {
      EXPECT_EQ(typed[0].detail, c.keycode);
    }
    EXPECT_EQ(typed[0].state & kMods, c.mods);
    EXPECT_EQ(XkbGroupForCoreState(typed[0].state), c.group);
    // Modifiers and group are back as they were: A types "a" in group 0.
    Tap(0x1E);
    const std::vector<Event> after = listener_->Take();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].state & kMods, 0u);
    EXPECT_EQ(XkbGroupForCoreState(after[0].state), 0);
  }

  // The state in force counts: with Caps Lock on, "a" is Shift and A.
  ASSERT_TRUE(test::SetKeyboardLayout(xvfb_->display(), "us"));
  Tap(0x3A);
  listener_->Take();
  struct Held {
    char16_t unit;
    unsigned keycode;
    unsigned mods;
  };
  for (const Held& h : {Held{u'a', 38, ShiftMask | LockMask}, Held{u'A', 38, LockMask}}) {
    ASSERT_EQ(Type(std::u16string(1, h.unit), 1), std::string(1, static_cast<char>(h.unit)));
    const std::vector<Event> events = listener_->Take();
    const auto typed =
        std::find_if(events.begin(), events.end(), [](const Event& e) { return !e.text.empty(); });
    ASSERT_NE(typed, events.end());
    EXPECT_EQ(typed->detail, h.keycode);
    EXPECT_EQ(typed->state & kMods, h.mods);
  }
  Tap(0x3A);
  // With the supporter's Shift held, A is its own key as it stands, and "a"
  // (which would need Shift let go) goes on a spare keycode.
  injector_->InjectScanCode(0x2A, true);
  ASSERT_EQ(Type(u"A", 1), "A");
  EXPECT_EQ(listener_->Take().back().detail, 38u);
  ASSERT_EQ(Type(u"a", 1), "a");
  EXPECT_TRUE(spare.count(listener_->Take().back().detail));
  injector_->InjectScanCode(0x2A, false);
}

TEST_F(InputTest, TypingSurvivesALayoutChangeAndTheSpareKeysAreFreedAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto count_free = [&] {
    Display* dpy = listener_->get();
    XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd);
    int n = 0;
    for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) n += XkbKeyNumSyms(xkb, k) == 0;
    XkbFreeKeyboard(xkb, 0, True);
    return n;
  };
  const int free_before = count_free();
  EXPECT_EQ(Type(u"éè", 2), "éè");
  EXPECT_LT(count_free(), free_before);
  ASSERT_TRUE(test::SetKeyboardLayout(xvfb_->display(), "de"));
  EXPECT_EQ(Type(u"éèЖ", 3), "éèЖ");
  const int free_de = count_free();
  injector_.reset();
  EXPECT_EQ(count_free(), free_de + 3) << "the three bindings on the German layout are undone";
}

TEST_F(InputTest, KeyboardLayoutsGiveTheirNames) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* layout;
    const char* variant;
    uint16_t language_id;
    const char* name;
  };
  const Case cases[] = {
      {"us", "", 0x0409, "en-us-qwerty"},
      {"ch", "", 0x0807, "de-ch-qwertz"},
      {"ch", "de_nodeadkeys", 0x0807, "de-ch-qwertz"},
      {"de", "", 0x0407, "de-de-qwertz"},
      {"ch", "fr", 0x100C, "fr-ch-qwertz"},
      {"fr", "", 0x040C, "fr-fr-azerty"},
      {"it", "", 0x0410, "it-it-qwerty"},
      {"se", "", 0x041D, "sv-se-qwerty"},
      {"es", "", 0x040A, "failsafe"},
      {"jp", "", 0x0411, "failsafe"},
      {"gb", "", 0x0809, "en-us-qwerty"},
      {"at", "", 0x0C07, "de-de-qwertz"},
      {"be", "", 0x080C, "fr-fr-azerty"},
      {"ru", "", 0x0419, "failsafe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.layout << "(" << c.variant << ")");
    ASSERT_TRUE(test::SetKeyboardLayout(xvfb_->display(), c.layout, c.variant));
    const uint16_t id = injector_->GetKeyboardLanguageId();
    EXPECT_EQ(id, c.language_id);
    EXPECT_EQ(KeyboardLayoutName(id), c.name);
  }
  // Two layouts: the active group's one counts.
  ASSERT_TRUE(test::SetKeyboardLayout(xvfb_->display(), "us,ch", ",fr"));
  EXPECT_EQ(injector_->GetKeyboardLanguageId(), 0x0409);
  ASSERT_TRUE(XkbLockGroup(listener_->get(), XkbUseCoreKbd, 1));
  XSync(listener_->get(), False);
  EXPECT_EQ(injector_->GetKeyboardLanguageId(), 0x100C);
  EXPECT_EQ(LanguageIdOfXkbLayout("xx", ""), 0);
  EXPECT_EQ(LanguageIdOfXkbLayout("ch", "fr_mac"), 0x100C);
}

TEST_F(InputTest, NumLockIsToggledOnlyWhenItDiffers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto num_lock_events = [&] {
    // A marker key after the Num Lock calls: when it has arrived, so has
    // anything they sent.
    Tap(0x1E);
    std::vector<unsigned> keys;
    for (const Event& e : listener_->Take()) {
      if (e.detail != 38) keys.push_back(e.type == KeyPress ? e.detail : 1000 + e.detail);
    }
    return keys;
  };
  const std::vector<unsigned> toggled = {77, 1077};
  ASSERT_FALSE(injector_->IsNumLockOn());
  injector_->SyncNumLock(false);
  EXPECT_TRUE(num_lock_events().empty());
  injector_->SyncNumLock(true);
  EXPECT_EQ(num_lock_events(), toggled);
  EXPECT_TRUE(injector_->IsNumLockOn());
  injector_->SyncNumLock(true);
  EXPECT_TRUE(num_lock_events().empty());
  injector_->SyncNumLock(false);
  EXPECT_EQ(num_lock_events(), toggled);
  EXPECT_FALSE(injector_->IsNumLockOn());
}

TEST_F(InputTest, ReleaseAllLetsGoOfWhatTheSupporterHolds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  MoveTo(50, 60);
  ASSERT_EQ(listener_->WaitPointer({50, 60}), (Point{50, 60}));
  injector_->InjectScanCode(0x1D, true);    // left Ctrl
  injector_->InjectScanCode(0xE038, true);  // right Alt
  injector_->InjectScanCode(0x2A, true);    // left Shift, released again below
  injector_->InjectScanCode(0x2A, false);
  injector_->InjectMouseEvent(50, 60, mf::kLeftDown, 0);
  injector_->InjectMouseEvent(50, 60, mf::kXDown, 2);
  ASSERT_TRUE(listener_->WaitCount(ButtonPress, 2));
  listener_->Take();
  injector_->ReleaseAll();
  ASSERT_TRUE(
      listener_->WaitUntil([](const std::vector<Event>& events) { return events.size() >= 4; }));
  std::vector<std::pair<int, unsigned>> got;
  for (const Event& e : listener_->Take()) {
    if (e.type != MotionNotify) got.emplace_back(e.type, e.detail);
  }
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<int, unsigned>> want = {
      {KeyRelease, 37}, {KeyRelease, 108}, {ButtonRelease, 1}, {ButtonRelease, 9}};
  EXPECT_EQ(got, want);
  // The server agrees: nothing is down any more.
  char keys[32] = {};
  XQueryKeymap(listener_->get(), keys);
  for (int k = 0; k < 256; ++k) EXPECT_FALSE(keys[k / 8] & (1 << (k % 8))) << "keycode " << k;
  // Nothing is left to release a second time.
  injector_->ReleaseAll();
  Tap(0x1E);
  EXPECT_EQ(listener_->Take().size(), 2u);
}

TEST_F(InputTest, CallsFromASecondThreadAreRefused) {
  // The forked child stops at the check, before it touches the display
  // (a re-run child would start an Xvfb of its own that holds the death
  // test's pipe open).
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_NO_FATAL_FAILURE(Start());
  injector_->InjectScanCode(0x1E, false);  // binds the injector to this thread
  EXPECT_DEATH(std::thread([&] { injector_->InjectScanCode(0x1E, false); }).join(),
               "CalledOnValidThread");
}

}  // namespace
}  // namespace deskhelp::desktop
