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

#include "testing/child_process.h"
#include "testing/signaling_server.h"
#include "testing/supporter.h"
#include "testing/temp_dir.h"
#include "testing/x_server.h"
#include "ui/tests/host_fixture.h"

namespace deskhelp::test {

// Paints the root window light grey with a red and a blue patch on the
// right-hand third, away from the host's window.
struct Patch {
  double fx, fy;
  unsigned rgb;
};
inline constexpr Patch kPatches[] = {{0.85, 0.2, 0xE02020}, {0.85, 0.8, 0x2040E0}};
void PaintRoot(int width, int height);

// The signaling port of every shell this process starts: the host reads its
// settings once a process. Nothing listens on it but a ShellWorld's server.
int ProcessSignalingPort();

// Points this process's TLS trust and signaling settings at `server`.
void UseServer(const SignalingServer& server);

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
  std::unique_ptr<SignalingServer> server;
  std::unique_ptr<Host> host;

 private:
  std::filesystem::path previous_;
};

}  // namespace deskhelp::test
