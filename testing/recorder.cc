/*
 * Keeps timestamped text records in arrival order under one mutex, so that callbacks can add them
 * while a test thread waits. Each Add wakes all the waiters, which check the whole condition
 * again. The readers return copies, which stay valid when more records arrive.
 */
#include "testing/recorder.h"

namespace deskhelp::test {

void Recorder::Add(std::string text) {
  // Notified under the lock: a waiter that returns may destroy the recorder.
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(text), std::chrono::steady_clock::now()});
  changed_.notify_all();
}

void Recorder::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::vector<std::string> Recorder::Texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const Entry& entry : entries_) texts.push_back(entry.text);
  return texts;
}

std::vector<Recorder::Entry> Recorder::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

size_t Recorder::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool Recorder::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
}

std::optional<size_t> Recorder::WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                                        size_t from, bool prefix) const {
  std::unique_lock lock(mutex_);
  std::optional<size_t> found;
  // The scan restarts at `from` on each wake, so a record added before the call is found at once.
  // Passing the returned index plus one as the next `from` finds the following match.
  changed_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < entries_.size(); ++i) {
      const std::string& t = entries_[i].text;
      if (prefix ? t.rfind(text, 0) == 0 : t == text) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace deskhelp::test
