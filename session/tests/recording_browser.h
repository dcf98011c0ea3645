// A page that records the scripts run in it and the requests to raise its
// window, for tests of the Conductor without Chromium.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "session/page.h"

namespace deskhelp::test {

class RecordingBrowser : public Page {
 public:
  void RunScript(const std::string& script) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;  // the browser has closed
    }
    Record(script);
  }
  void RestoreAndRaiseWindow() override { Record("raise"); }

  // Page calls, and "raise" where the window was raised, in order.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Searches the whole list for an exact match, so an equal call made before the wait satisfies it
  // at once. Use Clear before the action when only a new call should count. Returns false if the
  // timeout passes without a match.
  bool WaitForCall(const std::string& call, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& c : calls_)
        if (c == call) return true;
      return false;
    });
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // Waiters may want different calls, so waking just one could wake the wrong one.
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool closed_ = false;
};

}  // namespace deskhelp::test
