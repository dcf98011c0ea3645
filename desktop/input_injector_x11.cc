// Input injection for X11 through XTEST: pointer motion and buttons, keys
// by their evdev keycodes, and characters by their keys of the layout or on
// spare keycodes (text_typer_x11.h).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <vector>

#include "base/logging.h"
#include "base/thread_check.h"
#include "desktop/input_injector.h"
#include "desktop/keyboard_layout_x11.h"
#include "desktop/screen_size.h"
#include "desktop/text_typer_x11.h"
#include "desktop/x11_display.h"

namespace deskhelp::desktop {
namespace {

// X button numbers.
constexpr unsigned kButtonLeft = 1;
constexpr unsigned kButtonMiddle = 2;
constexpr unsigned kButtonRight = 3;
constexpr unsigned kButtonWheelUp = 4;
constexpr unsigned kButtonWheelDown = 5;
constexpr unsigned kButtonWheelLeft = 6;
constexpr unsigned kButtonWheelRight = 7;
constexpr unsigned kButtonX1 = 8;
constexpr unsigned kButtonX2 = 9;

// A wheel turn of more notches than this in one go is cut to it: a hostile
// number would otherwise flood the desktop with millions of clicks.
constexpr int kMaxWheelNotches = 100;

// Keycodes of the extended (0xE0-prefixed) scan codes, evdev numbering.
struct ExtendedKey {
  uint16_t scan_code;
  KeyCode keycode;
};
constexpr ExtendedKey kExtendedKeys[] = {
    {0xE010, 173},  // previous track
    {0xE019, 171},  // next track
    {0xE01C, 104},  // keypad Enter
    {0xE01D, 105},  // right Ctrl
    {0xE020, 121},  // mute
    {0xE022, 172},  // play/pause
    {0xE024, 174},  // stop
    {0xE02E, 122},  // volume down
    {0xE030, 123},  // volume up
    {0xE035, 106},  // keypad /
    {0xE037, 107},  // Print Screen
    {0xE038, 108},  // right Alt (AltGr)
    {0xE046, 127},  // Break (Ctrl+Pause)
    {0xE047, 110},  // Home
    {0xE048, 111},  // Up
    {0xE049, 112},  // Page Up
    {0xE04B, 113},  // Left
    {0xE04D, 114},  // Right
    {0xE04F, 115},  // End
    {0xE050, 116},  // Down
    {0xE051, 117},  // Page Down
    {0xE052, 118},  // Insert
    {0xE053, 119},  // Delete
    {0xE05B, 133},  // left Windows
    {0xE05C, 134},  // right Windows
    {0xE05D, 135},  // Menu
    {0xE11D, 127},  // Pause
};

// Plain scan codes above 0x58 and the one below it that is not scan + 8.
constexpr ExtendedKey kOtherKeys[] = {
    {0x0054, 107},  // SysRq (Alt+Print Screen); 0x54 + 8 would be AltGr
    {0x0070, 101},  // Katakana/Hiragana
    {0x0073, 97},   // Ro (Japanese, Brazilian /?)
    {0x0079, 100},  // Henkan
    {0x007B, 102},  // Muhenkan
    {0x007D, 132},  // Yen
    {0x007E, 129},  // keypad . (Brazilian)
    {0x00F1, 131},  // Hanja
    {0x00F2, 130},  // Hangul
    // F13 to F24 (evdev 183 to 194); F24 is apart from the others in set 1.
    {0x0064, 191},
    {0x0065, 192},
    {0x0066, 193},
    {0x0067, 194},
    {0x0068, 195},
    {0x0069, 196},
    {0x006A, 197},
    {0x006B, 198},
    {0x006C, 199},
    {0x006D, 200},
    {0x006E, 201},
    {0x0076, 202},
};

KeyCode KeycodeOfScanCode(uint16_t scan_code) {
  for (const ExtendedKey& key : kOtherKeys) {
    if (key.scan_code == scan_code) return key.keycode;
  }
  if (scan_code >= 0x01 && scan_code <= 0x58) return static_cast<KeyCode>(scan_code + 8);
  for (const ExtendedKey& key : kExtendedKeys) {
    if (key.scan_code == scan_code) return key.keycode;
  }
  return 0;
}

// The keysym that types `code_point`; NoSymbol for control characters that
// have no key of their own.
KeySym KeysymOfCodePoint(uint32_t code_point) {
  switch (code_point) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0A:
    case 0x0D:
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if (code_point < 0x20 || (code_point >= 0x80 && code_point < 0xA0)) return NoSymbol;
  if (code_point < 0x100) return code_point;  // Latin-1 keysyms are the code points
  return 0x01000000 | code_point;
}

class InputInjectorX11 : public InputInjector {
 public:
  InputInjectorX11(std::unique_ptr<XDisplay> display, std::unique_ptr<PrimaryScreen> screen,
                   int xkb_event_base)
      : display_(std::move(display)),
        screen_(std::move(screen)),
        typer_(display_->get(), xkb_event_base) {
    // Made on one thread, used on the session's engine thread.
    thread_.Detach();
  }
  ~InputInjectorX11() override;

  void InjectMouseEvent(int32_t x, int32_t y, int32_t flags, int32_t mouse_data) override;
  void InjectUnicodeKey(int32_t code_unit) override;
  void InjectScanCode(int32_t scan_code, bool pressed) override;
  bool IsNumLockOn() override;
  void SyncNumLock(bool active) override;
  uint16_t GetKeyboardLanguageId() override;
  void ReleaseAll() override;

 private:
  Display* dpy() const { return display_->get(); }
  // False when the server is gone. Reads what the server sent meanwhile, so
  // that Xlib's idea of the keymap follows layout changes.
  bool Ready();
  void Button(unsigned button, bool down);
  void Wheel(int* accumulated, int32_t delta, unsigned positive, unsigned negative);
  void ReleaseHeld();

  ThreadChecker thread_;
  std::unique_ptr<XDisplay> display_;
  std::unique_ptr<PrimaryScreen> screen_;
  std::set<unsigned> buttons_down_;
  std::set<KeyCode> keys_down_;
  int wheel_ = 0;   // vertical turn not yet a notch
  int hwheel_ = 0;  // horizontal likewise
  uint16_t high_surrogate_ = 0;
  TextTyperX11 typer_;
};

InputInjectorX11::~InputInjectorX11() {
  if (display_->lost()) return;
  ReleaseHeld();
  typer_.Restore();
  XSync(dpy(), False);
}

bool InputInjectorX11::Ready() {
  if (display_->lost()) return false;
  typer_.Drain();
  return !display_->lost();
}

void InputInjectorX11::Button(unsigned button, bool down) {
  XTestFakeButtonEvent(dpy(), button, down, CurrentTime);
  if (button == kButtonWheelUp || button == kButtonWheelDown || button == kButtonWheelLeft ||
      button == kButtonWheelRight) {
    return;
  }
  if (down) {
    buttons_down_.insert(button);
  } else {
    buttons_down_.erase(button);
  }
}

void InputInjectorX11::Wheel(int* accumulated, int32_t delta, unsigned positive,
                             unsigned negative) {
  constexpr int kLimit = kMaxWheelNotches * kWheelDelta;
  const int64_t sum = static_cast<int64_t>(*accumulated) + delta;
  const int total = static_cast<int>(std::clamp<int64_t>(sum, -kLimit, kLimit));
  const int notches = total / kWheelDelta;
  *accumulated = total - notches * kWheelDelta;
  const unsigned button = notches > 0 ? positive : negative;
  for (int i = 0; i < std::abs(notches); ++i) {
    Button(button, true);
    Button(button, false);
  }
}

void InputInjectorX11::InjectMouseEvent(int32_t x, int32_t y, int32_t flags, int32_t mouse_data) {
  DH_CHECK_THREAD(thread_);
  if (!Ready()) return;
  using namespace mouse_flags;
  if (flags & kMove) {
    const Rect screen = screen_->GetRect();
    if (screen.IsEmpty()) {
      DH_LOG(WARNING) << "No primary screen to place the pointer on";
    } else {
      const int32_t dx = NormaliseCoordinate(x, screen.width());
      const int32_t dy = NormaliseCoordinate(y, screen.height());
      if (flags & kAbsolute) {
        const int px = std::clamp(PixelFromNormalised(dx, screen.width()), 0, screen.width() - 1);
        const int py = std::clamp(PixelFromNormalised(dy, screen.height()), 0, screen.height() - 1);
        XTestFakeMotionEvent(dpy(), DefaultScreen(dpy()), screen.left + px, screen.top + py,
                             CurrentTime);
      } else {
        // A relative move goes by the numbers of the event, as it does on
        // the desktops supporters are written for.
        XTestFakeRelativeMotionEvent(dpy(), dx, dy, CurrentTime);
      }
    }
  }
  if (flags & kLeftDown) Button(kButtonLeft, true);
  if (flags & kLeftUp) Button(kButtonLeft, false);
  if (flags & kRightDown) Button(kButtonRight, true);
  if (flags & kRightUp) Button(kButtonRight, false);
  if (flags & kMiddleDown) Button(kButtonMiddle, true);
  if (flags & kMiddleUp) Button(kButtonMiddle, false);
  for (const int32_t flag : {kXDown, kXUp}) {
    if (!(flags & flag)) continue;
    if (mouse_data & 1) Button(kButtonX1, flag == kXDown);
    if (mouse_data & 2) Button(kButtonX2, flag == kXDown);
  }
  if (flags & kWheel) Wheel(&wheel_, mouse_data, kButtonWheelUp, kButtonWheelDown);
  if (flags & kHWheel) Wheel(&hwheel_, mouse_data, kButtonWheelRight, kButtonWheelLeft);
  XFlush(dpy());
}

void InputInjectorX11::InjectScanCode(int32_t scan_code, bool pressed) {
  DH_CHECK_THREAD(thread_);
  if (!Ready()) return;
  const uint16_t code = static_cast<uint16_t>(scan_code & 0xFFFF);
  const KeyCode keycode = KeycodeOfScanCode(code);
  if (!keycode) {
    DH_LOG(INFO) << "No key for scan code 0x" << std::hex << code;
    return;
  }
  XTestFakeKeyEvent(dpy(), keycode, pressed, CurrentTime);
  if (pressed) {
    keys_down_.insert(keycode);
  } else {
    keys_down_.erase(keycode);
  }
  XFlush(dpy());
}

void InputInjectorX11::InjectUnicodeKey(int32_t code_unit) {
  DH_CHECK_THREAD(thread_);
  if (!Ready()) return;
  const uint16_t unit = static_cast<uint16_t>(code_unit & 0xFFFF);
  uint32_t code_point = unit;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    high_surrogate_ = unit;  // a high one already waiting was alone: dropped
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (!high_surrogate_) return;  // a low surrogate alone
    code_point =
        0x10000 + ((static_cast<uint32_t>(high_surrogate_) - 0xD800) << 10) + (unit - 0xDC00u);
  }
  high_surrogate_ = 0;
  const KeySym keysym = KeysymOfCodePoint(code_point);
  if (keysym == NoSymbol) return;
  if (!typer_.Type(keysym)) DH_LOG(WARNING) << "Cannot type keysym 0x" << std::hex << keysym;
}

bool InputInjectorX11::IsNumLockOn() {
  DH_CHECK_THREAD(thread_);
  if (!Ready()) return false;
  const unsigned mask = XkbKeysymToModifiers(dpy(), XK_Num_Lock);
  XkbStateRec state{};
  if (!mask || XkbGetState(dpy(), XkbUseCoreKbd, &state) != Success) return false;
  return (state.locked_mods & mask) != 0;
}

void InputInjectorX11::SyncNumLock(bool active) {
  DH_CHECK_THREAD(thread_);
  if (IsNumLockOn() == active || display_->lost()) return;
  KeyCode keycode = XKeysymToKeycode(dpy(), XK_Num_Lock);
  if (!keycode) keycode = KeycodeOfScanCode(0x45);
  XTestFakeKeyEvent(dpy(), keycode, True, CurrentTime);
  XTestFakeKeyEvent(dpy(), keycode, False, CurrentTime);
  XFlush(dpy());
}

uint16_t InputInjectorX11::GetKeyboardLanguageId() {
  DH_CHECK_THREAD(thread_);
  if (!Ready()) return 0;
  return QueryKeyboardLanguageId(dpy());
}

void InputInjectorX11::ReleaseAll() {
  DH_CHECK_THREAD(thread_);
  if (!Ready()) return;
  ReleaseHeld();
  XFlush(dpy());
}

void InputInjectorX11::ReleaseHeld() {
  for (const KeyCode keycode : keys_down_) XTestFakeKeyEvent(dpy(), keycode, False, CurrentTime);
  keys_down_.clear();
  for (const unsigned button : buttons_down_)
    XTestFakeButtonEvent(dpy(), button, False, CurrentTime);
  buttons_down_.clear();
  high_surrogate_ = 0;
  wheel_ = hwheel_ = 0;
}

}  // namespace

int32_t NormaliseCoordinate(int32_t pixel, int extent) {
  if (extent <= 0) return 0;
  const int64_t quotient = static_cast<int64_t>(pixel) * 65536 / extent;
  const int64_t normalised = pixel >= 0 ? quotient + 1 : quotient - 1;
  return static_cast<int32_t>(std::clamp<int64_t>(normalised, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int32_t PixelFromNormalised(int32_t normalised, int extent) {
  return static_cast<int32_t>((static_cast<int64_t>(normalised) * extent) >> 16);
}

std::unique_ptr<InputInjector> InputInjector::Create(const std::string& display_name,
                                                     std::string* error) {
  std::string reason;
  auto display = XDisplay::Open(display_name, &reason);
  if (!display) {
    if (error) *error = reason;
    return nullptr;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor)) {
    if (error) *error = "the X display " + display->name() + " has no XTEST extension";
    return nullptr;
  }
  int opcode = 0;
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (!XkbQueryExtension(display->get(), &opcode, &event_base, &error_base, &major, &minor)) {
    if (error) *error = "the X display " + display->name() + " has no XKB extension";
    return nullptr;
  }
  // Our input goes on even while another client grabs the server.
  XTestGrabControl(display->get(), True);
  auto screen = PrimaryScreen::Create(display->name(), &reason);
  if (!screen) {
    if (error) *error = reason;
    return nullptr;
  }
  return std::make_unique<InputInjectorX11>(std::move(display), std::move(screen), event_base);
}

}  // namespace deskhelp::desktop
