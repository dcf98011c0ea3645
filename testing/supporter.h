// The test supporters: node scripts of tools/supporter/ that run the
// supporter page in Chromium, spoken to in JSON lines (NodeProcess).
#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "testing/node_process.h"

namespace deskhelp::test {

// tools/supporter/driver.js: the supporter page with the signaling done by
// the test (commands and events carry the SDP and candidates).
class SupporterDriver : public NodeProcess {
 public:
  explicit SupporterDriver(EventHandler on_event);
};

// tools/supporter/session_driver.js: a supporter that joins a host through
// the signaling server on 127.0.0.1:`port` (trusting `ca`); its events
// kept in order. Its stderr goes to `stderr_path`, or a file in the
// temporary directory.
class SessionSupporter {
 public:
  SessionSupporter(int port, const std::string& ca, const std::string& stderr_path = "");
  bool Start() { return process_.Start(60000); }
  Json::Value Call(const std::string& cmd, const Json::Value& arg = Json::Value(),
                   int timeout_ms = 30000) {
    return process_.Call(cmd, arg, timeout_ms);
  }
  std::vector<Json::Value> Events();
  // Waits for the `count`th event of `type`; returns it (null on timeout).
  Json::Value WaitFor(const std::string& type,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30), int count = 1);
  int Count(const std::string& type);
  // The texts the host sent, in order.
  std::vector<std::string> HostTexts();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json::Value> events_;
  // Last: it goes first, joining the reader that fills events_.
  NodeProcess process_;
};

// Control messages as a supporter sends them: a "mousemove" (pixels of the
// host's primary screen, Windows mouse flags) and a set-1 scan code.
std::string Mouse(int x, int y, int flags, int data = 0);
std::string Scan(int code, bool pressed);

}  // namespace deskhelp::test
