// The supporter's input messages on the data channel: one JSON object per
// message, read leniently, each becoming one input action on the desktop.
#pragma once

#include <string>
#include <string_view>

#include "desktop/input_injector.h"

namespace deskhelp {

// The text of a payload: the bytes up to the first zero byte, or all of
// them. Text and binary messages are read alike.
std::string_view PayloadText(std::string_view payload);

// What a message asks for once it has been read.
struct ControlMessage {
  enum class Kind {
    kUnparsable,  // not JSON: logged by HandleControlMessage
    kIgnored,     // no "type", an unknown type, or nothing usable to inject
    kMouse,
    kUnicodeKey,
    kScanCode,
    kNumLock,
  };
  Kind kind = Kind::kIgnored;
  int x = 0;
  int y = 0;
  int flags = 0;
  int mouse_data = 0;
  int code = 0;          // the UTF-16 code unit or the scan code
  bool pressed = false;  // the scan code's key goes down
  bool active = false;   // the Num Lock state wanted
};

// Reads one message. A "mousemove" that lacks "x", "y" or "flags" is
// ignored rather than injected with made-up values.
ControlMessage ReadControlMessage(std::string_view payload);

// Reads one message; text that is not JSON is logged at WARNING (as
// HandleControlMessage logs it) and read as kUnparsable.
ControlMessage ReadAndLogControlMessage(std::string_view payload);

// Injects a message read before; true when it was injected (false for
// kUnparsable and kIgnored, and without an injector).
bool InjectControlMessage(const ControlMessage& message, desktop::InputInjector* injector);

// Reads one message and, while `input_allowed`, injects it; true when it
// was injected. Text that is not JSON is logged at WARNING whatever
// `input_allowed` says; everything else that cannot be used is dropped
// silently.
bool HandleControlMessage(std::string_view payload, bool input_allowed,
                          desktop::InputInjector* injector);

}  // namespace deskhelp
