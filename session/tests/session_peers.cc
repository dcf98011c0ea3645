/*
 * SignalingServer does its work in the constructor: it makes certificates, starts the server
 * process and blocks until the port is known or the wait runs out. SessionSupporter only prepares
 * its driver; the driver's callback then appends events under a mutex, and WaitFor polls copies of
 * that list.
 */
#include "session/tests/session_peers.h"

#include <cstdlib>
#include <regex>

namespace deskhelp::testing {

using namespace std::chrono_literals;

SignalingServer::SignalingServer(const std::string& dir) {
  const std::string root = DESKHELP_SOURCE_DIR;
  std::system(
      (root + "/tools/signaling-server/make-certs " + dir + "/certs >/dev/null 2>&1").c_str());
  ca_ = dir + "/certs/ca.pem";
  log_ = dir + "/server.log";
  if (!process_.Start(
          {"/usr/bin/env", "node", root + "/tools/signaling-server/server.js", "--port", "0",
           "--cert", dir + "/certs/server.pem", "--key", dir + "/certs/server-key.pem"},
          {}, root, log_))
    return;
  // Port 0 lets the system pick a free port, so the real one is read back from the log: "listening
  // 40123" sets port_ to 40123.
  std::regex listening("listening (\\d+)");
  WaitUntil(
      [&] {
        std::smatch match;
        const std::string text = ReadFile(log_);
        if (!std::regex_search(text, match, listening)) return false;
        port_ = std::stoi(match[1]);
        return true;
      },
      20s);
}

// process_ is declared last, so mutex_ and events_ already exist whenever the callback runs.
SessionSupporter::SessionSupporter(int port, const std::string& ca,
                                   const std::string& stderr_path)
    : process_(std::string(DESKHELP_SOURCE_DIR) + "/tools/supporter/session_driver.js",
               {"DESKHELP_SIGNALING=https://localhost:" + std::to_string(port),
                "NODE_EXTRA_CA_CERTS=" + ca},
               [this](const Json::Value& event) {
                 std::lock_guard lock(mutex_);
                 events_.push_back(event);
               },
               stderr_path) {}

std::vector<Json::Value> SessionSupporter::Events() {
  std::lock_guard lock(mutex_);
  return events_;
}

Json::Value SessionSupporter::WaitFor(const std::string& type, std::chrono::milliseconds timeout,
                                      int count) {
  Json::Value found;
  WaitUntil(
      [&] {
        // Counting restarts on each poll over the full history, so a count of 2 returns the second
        // match even if it came before the call.
        int seen = 0;
        for (const auto& e : Events())
          if (e["type"].asString() == type && ++seen == count) {
            found = e;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

}  // namespace deskhelp::testing
