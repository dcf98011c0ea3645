// The two peers a whole session needs besides the host: the bundled
// signaling server, and a Chromium supporter that joins through it
// (tools/supporter/session_driver.js). For tests and benchmarks.
#pragma once

#include <json/json.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/tests/node_process.h"
#include "runtime/tests/test_support.h"

namespace deskhelp::testing {

// Control messages as a supporter sends them: a "mousemove" (pixels of the
// host's primary screen, Windows mouse flags) and a set-1 scan code.
inline std::string Mouse(int x, int y, int flags, int data = 0) {
  return "{\"type\":\"mousemove\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
         ",\"flags\":" + std::to_string(flags) + ",\"mousedata\":" + std::to_string(data) + "}";
}
inline std::string Scan(int code, bool pressed) {
  return "{\"type\":\"keyboard\",\"scancode\":" + std::to_string(code) +
         ",\"pressed\":" + (pressed ? "true" : "false") + "}";
}

// tools/signaling-server/server.js on a free loopback port, with a CA and
// certificate made for the run in `dir`; its log in `dir`/server.log.
class SignalingServer {
 public:
  explicit SignalingServer(const std::string& dir);
  // -1 when the server did not come up.
  int port() const { return port_; }
  const std::string& ca() const { return ca_; }

 private:
  std::string ca_, log_;
  int port_ = -1;
  ChildProcess process_;
};

// The supporter page in Chromium, joining through the server; its events
// kept in order.
class SessionSupporter {
 public:
  SessionSupporter(int port, const std::string& ca, const std::string& stderr_path);
  bool Start() { return process_.Start(60000); }
  Json::Value Call(const std::string& cmd, const Json::Value& arg = Json::Value(),
                   int timeout_ms = 30000) {
    return process_.Call(cmd, arg, timeout_ms);
  }
  std::vector<Json::Value> Events();
  // Waits for the `count`th event of `type`; returns it (null on timeout).
  Json::Value WaitFor(const std::string& type,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30), int count = 1);

 private:
  std::mutex mutex_;
  std::vector<Json::Value> events_;
  // Last: it goes first, joining the reader that fills events_.
  rtcengine::testing::NodeProcess process_;
};

}  // namespace deskhelp::testing
