// The test supporter: tools/supporter/driver.js in a child process (which runs
// the supporter page in Chromium), spoken to in JSON lines.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace deskhelp::rtcengine::testing {

class SupporterProcess {
 public:
  // Called on the reader thread for each event the page reports.
  using EventHandler = std::function<void(const Json::Value& event)>;

  explicit SupporterProcess(EventHandler on_event);
  ~SupporterProcess();  // quits the driver, waits for it, kills it if it hangs

  // Starts the driver and waits until the page is ready.
  bool Start();
  // Sends a command and waits for its reply; null value on error/timeout.
  Json::Value Call(const std::string& cmd, const Json::Value& arg = Json::Value(),
                   int timeout_ms = 20000, std::string* error = nullptr);
  // Sends a command without waiting for the reply.
  void CallAsync(const std::string& cmd, const Json::Value& arg);

 private:
  void ReadLoop();
  bool Write(const Json::Value& message);

  EventHandler on_event_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int next_id_ = 1;
  bool ready_ = false;
  bool ended_ = false;
  std::map<int, Json::Value> replies_;
};

}  // namespace deskhelp::rtcengine::testing
