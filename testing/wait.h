// Waiting in tests: poll a condition until it holds or a deadline passes.
#pragma once

#include <chrono>
#include <thread>

namespace deskhelp::test {

// Polls `condition` every `every` until it holds (true) or `timeout` has
// passed (false). The condition is checked once more at the deadline, so a
// slow poll never loses a result that came in time.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(every, deadline - now));
  }
}

}  // namespace deskhelp::test
