// A node script in a child process (its own process group), spoken to in
// JSON lines: commands {"id", "cmd", "arg"} in, replies {"id", "result"} or
// {"id", "error"} and events {"event": {...}} out. The script says it is up
// with the event {"type": "ready"}.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace deskhelp::test {

class NodeProcess {
 public:
  // Called on the reader thread for each event other than "ready".
  using EventHandler = std::function<void(const Json::Value& event)>;

  // `env` entries ("NAME=value") are added to this process's environment.
  // The script's stderr goes to `stderr_path`, or stays ours when empty.
  NodeProcess(std::string script, std::vector<std::string> env, EventHandler on_event,
              std::string stderr_path = "");
  ~NodeProcess();  // "quit", then waits; ends the whole group it made

  // Starts the script and waits for its "ready" event.
  bool Start(int timeout_ms = 30000);
  // Sends a command and waits for the reply; a null value on error or
  // time-out, with the reason in `error` (or on stderr when null).
  Json::Value Call(const std::string& cmd, const Json::Value& arg = Json::Value(),
                   int timeout_ms = 20000, std::string* error = nullptr);
  // Sends a command without waiting; an error reply goes to stderr.
  void CallAsync(const std::string& cmd, const Json::Value& arg);
  pid_t pid() const { return pid_; }

 private:
  void ReadLoop();
  bool Write(const Json::Value& message);

  std::string script_;
  std::vector<std::string> env_;
  EventHandler on_event_;
  std::string stderr_path_;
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
  std::set<int> async_ids_;  // replies nobody waits for
};

}  // namespace deskhelp::test
