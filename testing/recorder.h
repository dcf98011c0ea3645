// Collects text records from callbacks on other threads and waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace deskhelp::test {

class Recorder {
 public:
  struct Entry {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  void Add(std::string text);
  void Clear();
  std::vector<std::string> Texts() const;
  std::vector<Entry> Entries() const;
  size_t size() const;
  // Waits until `count` records exist; false on timeout.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;
  // Waits for a record equal to `text` (or starting with it when `prefix`)
  // at index >= from; returns its index.
  std::optional<size_t> WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                                size_t from = 0, bool prefix = false) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
};

}  // namespace deskhelp::test
