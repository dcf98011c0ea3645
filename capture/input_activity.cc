/*
 * Timestamps and counts input under one mutex, and wakes waiters through the condition variable.
 */
#include "capture/input_activity.h"

namespace deskhelp {

void InputActivity::Note() {
  {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
    ++count_;
  }
  noted_.notify_all();
}

bool InputActivity::Recent(Clock::duration window) const {
  std::lock_guard lock(mutex_);
  return count_ > 0 && Clock::now() - last_ < window;
}

void InputActivity::SleepUntil(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Input noted before this call does not end the wait; only a changed count does.
  const unsigned long seen = count_;
  noted_.wait_until(lock, deadline, [&] { return count_ != seen; });
}

}  // namespace deskhelp
