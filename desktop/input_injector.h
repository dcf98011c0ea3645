// Puts the supporter's mouse and keyboard input into the local desktop, as
// the local user's own devices would.
//
// Platform-neutral interface; the X11 implementation lives in
// input_injector_x11.cc. An injector holds its own display connection and is
// bound to the first thread that calls it (the session's engine thread);
// destroy it when no call is under way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace deskhelp::desktop {

// The bits of a mouse event's flags, as the supporter sends them (the values
// of Windows' mouse input flags, which supporters are written against).
namespace mouse_flags {
inline constexpr int32_t kMove = 0x0001;
inline constexpr int32_t kLeftDown = 0x0002;
inline constexpr int32_t kLeftUp = 0x0004;
inline constexpr int32_t kRightDown = 0x0008;
inline constexpr int32_t kRightUp = 0x0010;
inline constexpr int32_t kMiddleDown = 0x0020;
inline constexpr int32_t kMiddleUp = 0x0040;
inline constexpr int32_t kXDown = 0x0080;  // mouse data: 1 first X button, 2 second
inline constexpr int32_t kXUp = 0x0100;
inline constexpr int32_t kWheel = 0x0800;   // mouse data: +120 per notch away from the user
inline constexpr int32_t kHWheel = 0x1000;  // mouse data: +120 per notch to the right
inline constexpr int32_t kAbsolute = 0x8000;
}  // namespace mouse_flags

inline constexpr int kWheelDelta = 120;

// Pointer positions travel as normalised absolute coordinates, 0..65535
// across the primary screen. `pixel` in 0..extent-1 gives 1..65535; the
// product is taken in 64 bits, the quotient truncated toward zero, then one
// added (subtracted for negative positions).
int32_t NormaliseCoordinate(int32_t pixel, int extent);
// The pixel a normalised coordinate lands on: (normalised × extent) >> 16,
// the exact inverse of NormaliseCoordinate for pixels on the screen.
int32_t PixelFromNormalised(int32_t normalised, int extent);

class InputInjector {
 public:
  // Returns null, with the reason in `error` (if given), when no display can
  // be reached or it lacks the XTEST or XKB extension. `display_name` empty
  // means the one DISPLAY names.
  static std::unique_ptr<InputInjector> Create(const std::string& display_name = {},
                                               std::string* error = nullptr);

  virtual ~InputInjector() = default;

  // One mouse event. `x` and `y` are pixels of the primary screen; they are
  // normalised and mapped back onto the primary screen's rectangle for
  // absolute moves (clipped to it), and the normalised numbers are the
  // distance of a relative move. Buttons and wheels act as `flags` select;
  // wheel turns of less than a notch add up per wheel until a notch is due.
  virtual void InjectMouseEvent(int32_t x, int32_t y, int32_t flags, int32_t mouse_data) = 0;

  // Types one UTF-16 code unit (its low 16 bits): a press and release that
  // produce that character whatever the layout, Shift or Caps Lock, on its
  // own key where the layout has it, else on a spare keycode; may wait until
  // the focused application can read it right (text_typer_x11.h). A high
  // surrogate waits for the low one that follows; a lone surrogate is
  // dropped, and so are control characters without a key of their own.
  virtual void InjectUnicodeKey(int32_t code_unit) = 0;

  // A key of the PC keyboard goes down or up: set 1 scan code in the low 16
  // bits, 0xE0xx for the extended keys, 0xE11D for Pause. Codes without a
  // key are dropped.
  virtual void InjectScanCode(int32_t scan_code, bool pressed) = 0;

  // Whether Num Lock is on now.
  virtual bool IsNumLockOn() = 0;
  // Presses and releases Num Lock when its state differs from `active`.
  virtual void SyncNumLock(bool active) = 0;

  // The input language id (Windows' numbering: 0x0409 US English, ...) of
  // the keyboard layout in force; see keyboard_layout.h for its report name.
  virtual uint16_t GetKeyboardLanguageId() = 0;

  // Releases every key and mouse button that this injector pressed and has
  // not released, and forgets a waiting high surrogate. For when the
  // supporter can no longer send the releases (input withdrawn, session
  // over, channel closed).
  virtual void ReleaseAll() = 0;
};

}  // namespace deskhelp::desktop
