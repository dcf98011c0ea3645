// Small helpers shared by the engine's tests: holding an engine thread
// inside one of its tasks, reading what the engine logged, and hiding a
// GStreamer element.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "rtc/thread.h"

namespace deskhelp::test {

// The engine's types, which these fakes stand in for or drive.
using namespace rtcengine;

// Holds `thread` inside one of its tasks from construction until Release
// (or destruction), so a test can show that a call does not wait for it.
class ThreadBlocker {
 public:
  explicit ThreadBlocker(Thread& thread) {
    thread.Post([state = state_] {
      std::unique_lock lock(state->mutex);
      state->entered = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
    });
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->entered; });
  }
  ~ThreadBlocker() { Release(); }
  ThreadBlocker(const ThreadBlocker&) = delete;
  ThreadBlocker& operator=(const ThreadBlocker&) = delete;

  void Release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Keeps the records logged at WARNING and above while it lives.
class LogRecorder {
 public:
  struct Record {
    log::Severity severity;
    std::string message;
  };

  LogRecorder()
      : handle_(log::AddSink(
            [this](std::string_view, log::Severity severity, std::string_view message) {
              if (severity < log::Severity::WARNING) return;
              std::lock_guard lock(mutex_);
              records_.push_back({severity, std::string(message)});
              cv_.notify_all();
            })) {}
  ~LogRecorder() { log::RemoveSink(handle_); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // The records whose message starts with `prefix`.
  std::vector<Record> Matching(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return MatchingLocked(prefix);
  }
  int Count(log::Severity severity, std::string_view prefix) const {
    int n = 0;
    for (const Record& r : Matching(prefix)) n += r.severity == severity;
    return n;
  }
  // Waits until at least `count` records start with `prefix`.
  bool WaitFor(std::string_view prefix, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return MatchingLocked(prefix).size() >= count; });
  }

 private:
  std::vector<Record> MatchingLocked(std::string_view prefix) const {
    std::vector<Record> found;
    for (const Record& r : records_) {
      if (std::string_view(r.message).substr(0, prefix.size()) == prefix) found.push_back(r);
    }
    return found;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Record> records_;
  const int handle_;
};

// Takes an element out of GStreamer's registry while it lives, as on a
// system without that plugin.
class MissingElement {
 public:
  explicit MissingElement(const char* name)
      : feature_(gst_registry_lookup_feature(gst_registry_get(), name)) {
    if (feature_) gst_registry_remove_feature(gst_registry_get(), feature_);
  }
  ~MissingElement() {
    // The registry takes a reference of its own.
    if (feature_) gst_registry_add_feature(gst_registry_get(), feature_);
    if (feature_) gst_object_unref(feature_);
  }
  bool removed() const { return feature_ != nullptr; }

 private:
  GstPluginFeature* const feature_;
};

}  // namespace deskhelp::test
