// Checks that hold in every build, not only in debug builds: a broken
// thread contract here means a race or a join of a thread by itself, so the
// process stops with the reason instead of going on with corrupted state.
// Comparing a thread id costs next to nothing.
#pragma once

#include <atomic>
#include <thread>

namespace deskhelp {

// Logs "Check failed: <what>" at ERROR with the caller's file and line, then
// aborts.
[[noreturn]] void CheckFailed(const char* file, int line, const char* what);

// Bound to one thread: the constructing one, or after Detach the next one
// that asks. Thread-safe.
class ThreadChecker {
 public:
  ThreadChecker() : owner_(std::this_thread::get_id()) {}
  bool CalledOnValidThread() const;
  // The next thread that asks becomes the owner.
  void Detach() { owner_.store(std::thread::id()); }

 private:
  mutable std::atomic<std::thread::id> owner_;
};

}  // namespace deskhelp

#define DH_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::deskhelp::CheckFailed(__FILE__, __LINE__, #condition))

// DH_CHECK_THREAD(ui_thread_) on entry to a function bound to one thread.
#define DH_CHECK_THREAD(checker) DH_CHECK((checker).CalledOnValidThread())
