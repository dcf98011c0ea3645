// The other side of whole-session tests: the bundled signaling server on a
// port of its own and a Chromium supporter that joins through it.
#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/tests/node_process.h"
#include "runtime/tests/test_support.h"
#include "ui/tests/host_fixture.h"

namespace deskhelp::testing {

// Paints the root window light grey with a red and a blue patch on the
// right-hand third, away from the host's window.
struct Patch {
  double fx, fy;
  unsigned rgb;
};
inline constexpr Patch kPatches[] = {{0.85, 0.2, 0xE02020}, {0.85, 0.8, 0x2040E0}};
void PaintRoot(int width, int height);

// The bundled signaling server, restartable on the same port. `trace`
// makes it log every event it receives, which tests read with Log().
class Server {
 public:
  explicit Server(std::string dir, int port = 0, bool trace = false);
  bool Start(int port);
  void Kill();
  int port() const { return port_; }
  // Everything the current run logged.
  std::string Log() const;

 private:
  std::string dir_;
  bool trace_;
  int starts_ = 0;
  int port_ = -1;
  std::string log_;
  std::unique_ptr<ChildProcess> process_;
};

// Makes a CA and a server certificate for localhost in `dir`/certs and
// points this process's TLS trust and signaling settings at `server`.
std::string MakeCertificates(const std::string& dir);
void UseServer(const Server& server, const std::string& ca);

// What a suite of whole-shell tests shares, from its SetUpTestSuite to its
// TearDownTestSuite: an X server with a window manager, a working folder
// that holds ui.qz, the signaling server with certificates this process
// trusts, and the shell showing `start_url`.
class ShellWorld {
 public:
  // `prepare` runs in the working folder before the shell starts (ui.qz).
  ShellWorld(const std::function<void()>& prepare, const std::string& start_url,
             bool trace_server = false);
  ~ShellWorld();
  bool ok() const { return x.ok() && server->port() > 0 && host->initialized(); }

  XServer x;
  TempDir dir;
  std::string ca;
  std::unique_ptr<Server> server;
  std::unique_ptr<Host> host;

 private:
  std::filesystem::path previous_;
};

// tools/supporter/session_driver.js, its events kept.
class Supporter {
 public:
  Supporter(int port, const std::string& ca);
  bool Start() { return process_.Start(60000); }
  Json::Value Call(const std::string& cmd, const Json::Value& arg = Json::Value()) {
    return process_.Call(cmd, arg, 30000);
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
  rtcengine::testing::NodeProcess process_;
};

}  // namespace deskhelp::testing
