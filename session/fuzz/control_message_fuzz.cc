// libFuzzer target for everything a supporter's data-channel message goes
// through before it reaches the desktop: the zero-byte cut, the JSON reader
// and the lenient member readers, and the dispatch.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/logging.h"
#include "session/control_message.h"

using namespace deskhelp;

namespace {

// Counts calls; any call while input is withheld is a fault.
class CountingInjector : public desktop::InputInjector {
 public:
  explicit CountingInjector(bool allowed) : allowed_(allowed) {}
  void InjectMouseEvent(int32_t, int32_t, int32_t, int32_t) override { Call(); }
  void InjectUnicodeKey(int32_t) override { Call(); }
  void InjectScanCode(int32_t, bool) override { Call(); }
  bool IsNumLockOn() override { return false; }
  void SyncNumLock(bool) override { Call(); }
  uint16_t GetKeyboardLanguageId() override { return 0; }
  void ReleaseAll() override { __builtin_trap(); }  // never the reader's to call
  int calls = 0;

 private:
  void Call() {
    if (!allowed_) __builtin_trap();
    ++calls;
  }
  bool allowed_;
};

bool Same(const ControlMessage& a, const ControlMessage& b) {
  return a.kind == b.kind && a.x == b.x && a.y == b.y && a.flags == b.flags &&
         a.mouse_data == b.mouse_data && a.code == b.code && a.pressed == b.pressed &&
         a.active == b.active;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::SetStderrThreshold(log::Severity::NONE);
    return true;
  }();
  (void)quiet;
  const std::string payload(reinterpret_cast<const char*>(data), size);
  const ControlMessage message = ReadControlMessage(payload);

  // One message is at most one action, and none while input is withheld.
  CountingInjector allowed(true);
  HandleControlMessage(payload, true, &allowed);
  const bool acts = message.kind != ControlMessage::Kind::kUnparsable &&
                    message.kind != ControlMessage::Kind::kIgnored;
  if (allowed.calls != (acts ? 1 : 0)) __builtin_trap();
  CountingInjector withheld(false);
  HandleControlMessage(payload, false, &withheld);

  // Whatever follows a zero byte makes no difference.
  std::string extended(PayloadText(payload));
  extended.push_back('\0');
  extended += payload;
  if (!Same(ReadControlMessage(extended), message)) __builtin_trap();
  return 0;
}
