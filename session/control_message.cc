#include "session/control_message.h"

#include <json/json.h>

#include "base/logging.h"
#include "session/json_readers.h"

namespace deskhelp {
namespace {

constexpr char kType[] = "type";

}  // namespace

std::string_view PayloadText(std::string_view payload) {
  const size_t zero = payload.find('\0');
  return zero == std::string_view::npos ? payload : payload.substr(0, zero);
}

ControlMessage ReadControlMessage(std::string_view payload) {
  using Kind = ControlMessage::Kind;
  ControlMessage message;
  const std::string text(PayloadText(payload));
  Json::Value json;
  if (!ParseSupporterJson(text, &json)) {
    message.kind = Kind::kUnparsable;
    return message;
  }
  std::string type;
  if (!GetStringFromJsonObject(json, kType, &type)) return message;

  if (type == "mousemove") {
    // A failure here leaves the kind at kIgnored, though members already read stay set: with "x" 5
    // and no "y", x is 5 and nothing is injected.
    if (!GetIntFromJsonObject(json, "x", &message.x) ||
        !GetIntFromJsonObject(json, "y", &message.y) ||
        !GetIntFromJsonObject(json, "flags", &message.flags)) {
      return message;
    }
    if (!GetIntFromJsonObject(json, "mousedata", &message.mouse_data)) message.mouse_data = 0;
    message.kind = Kind::kMouse;
  } else if (type == "keyboard") {
    // "unicodeKey" wins when both members are usable; one that cannot be read as an int falls
    // through to "scancode".
    if (GetIntFromJsonObject(json, "unicodeKey", &message.code)) {
      message.kind = Kind::kUnicodeKey;
    } else if (GetIntFromJsonObject(json, "scancode", &message.code)) {
      // An unreadable "pressed" counts as a release, so a sloppy message cannot leave a key held
      // down.
      if (!GetBoolFromJsonObject(json, "pressed", &message.pressed)) message.pressed = false;
      message.kind = Kind::kScanCode;
    }
  } else if (type == "numlock") {
    if (!GetBoolFromJsonObject(json, "active", &message.active)) message.active = false;
    message.kind = Kind::kNumLock;
  }
  return message;
}

ControlMessage ReadAndLogControlMessage(std::string_view payload) {
  ControlMessage message = ReadControlMessage(payload);
  if (message.kind == ControlMessage::Kind::kUnparsable) {
    // Its text only at DEBUG: what a supporter types stays out of the log.
    DH_LOG(WARNING) << "Received unknown message. (not JSON, " << payload.size() << " bytes)";
    DH_LOG(DEBUG) << "Received unknown message: " << PayloadText(payload);
  }
  return message;
}

bool InjectControlMessage(const ControlMessage& message, desktop::InputInjector* injector) {
  using Kind = ControlMessage::Kind;
  if (!injector) return false;
  switch (message.kind) {
    case Kind::kMouse:
      injector->InjectMouseEvent(message.x, message.y, message.flags, message.mouse_data);
      return true;
    case Kind::kUnicodeKey:
      injector->InjectUnicodeKey(message.code);
      return true;
    case Kind::kScanCode:
      injector->InjectScanCode(message.code, message.pressed);
      return true;
    case Kind::kNumLock:
      injector->SyncNumLock(message.active);
      return true;
    case Kind::kUnparsable:
    case Kind::kIgnored:
      break;
  }
  return false;
}

bool HandleControlMessage(std::string_view payload, bool input_allowed,
                          desktop::InputInjector* injector) {
  const ControlMessage message = ReadAndLogControlMessage(payload);
  if (!input_allowed) return false;
  return InjectControlMessage(message, injector);
}

}  // namespace deskhelp
