// When the supporter's input last reached the desktop. The session notes
// each injected event; the screen capturer, which otherwise sends small
// changes at a reduced rate, sends what follows input at the full rate, so
// that a click's or a key's reaction does not wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace deskhelp {

class InputActivity {
 public:
  using Clock = std::chrono::steady_clock;

  // Input reached the desktop now; wakes a SleepUntil. Any thread.
  void Note();
  // Input came within `window` before now. Any thread.
  bool Recent(Clock::duration window) const;
  // Returns at `deadline`, or earlier once input is noted. Any thread.
  void SleepUntil(Clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable noted_;
  Clock::time_point last_{};  // epoch: never
  unsigned long count_ = 0;
};

}  // namespace deskhelp
