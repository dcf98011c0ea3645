// The time a grant may stand unused. After the person allows a supporter,
// the supporter is expected to offer its session soon; a grant it holds back
// would let it take the screen at any later moment, long after the person
// stopped watching the window. GrantLapse runs one callback on the
// Conductor's control sequence once the grant has stood unused that long.
#pragma once

#include <chrono>
#include <functional>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace deskhelp {

class GrantLapse {
 public:
  static constexpr std::chrono::milliseconds kDefault{30000};

  // `context`: the control sequence's main context, where the callback runs.
  explicit GrantLapse(GMainContext* context);
  // On the control sequence, or once that thread has stopped.
  ~GrantLapse();
  GrantLapse(const GrantLapse&) = delete;
  GrantLapse& operator=(const GrantLapse&) = delete;

  // Control sequence: (re)starts the wait; `lapsed` runs once after `after`
  // unless Stop comes first.
  void Start(std::chrono::milliseconds after, std::function<void()> lapsed);
  // Control sequence: the grant was used or ended.
  void Stop();
  bool running() const { return source_ != nullptr; }

 private:
  static int Fire(void* self);

  GMainContext* const context_;
  GSource* source_ = nullptr;
  std::function<void()> lapsed_;
};

}  // namespace deskhelp
