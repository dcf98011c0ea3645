/*
 * Builds the surroundings of a whole-shell test and takes them down again. The order in ShellWorld
 * matters: the server must exist before UseServer can publish its certificate and port, and the
 * environment must be set before the Host starts and reads it.
 */
#include "ui/tests/session_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

#include "testing/ports.h"
#include "testing/signaling_server.h"
#include "testing/wait.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace deskhelp::test {

using namespace std::chrono_literals;

void PaintRoot(int width, int height) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  ::Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSetForeground(display, gc, 0xF0F0F0);
  XFillRectangle(display, root, gc, 0, 0, width, height);
  XSetForeground(display, gc, kPatches[0].rgb);
  // The patches must cover the points in kPatches: at 1920 by 1080 this one spans x 1280 to 1920
  // and y 0 to 540, around the point (1632, 216).
  XFillRectangle(display, root, gc, width * 2 / 3, 0, width / 3, height / 2);
  XSetForeground(display, gc, kPatches[1].rgb);
  XFillRectangle(display, root, gc, width * 2 / 3, height / 2, width / 3, height / 2);
  XFreeGC(display, gc);
  XSync(display, False);
  XCloseDisplay(display);
}

int ProcessSignalingPort() {
  // Picked on the first call and then kept, so a later ShellWorld listens where the settings
  // already point.
  static const int port = FreePort();
  return port;
}

void UseServer(const SignalingServer& server) {
  setenv("SSL_CERT_FILE", server.ca().c_str(), 1);
  setenv("DESKHELP_SIGNALING_URL", "wss://localhost", 1);
  setenv("DESKHELP_SIGNALING_PORT", std::to_string(server.port()).c_str(), 1);
  setenv("DESKHELP_RTC_LOOPBACK", "1", 1);  // candidates on 127.0.0.1 only
}

ShellWorld::ShellWorld(const std::function<void()>& prepare, const std::string& start_url,
                       bool trace_server)
    : x(/*window_manager=*/true), previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir.path());
  SignalingServer::Options options;
  options.dir = dir.path();
  options.trace = trace_server;
  options.port = ProcessSignalingPort();
  server = std::make_unique<SignalingServer>(options);
  ca = server->ca();
  UseServer(*server);
  prepare();
  PaintRoot(1920, 1080);
  host = std::make_unique<Host>(start_url);
  // Chromium's start takes seconds on a busy machine.
  WaitUntil([&] { return host->WindowHandle() != 0; }, 60s);
}

ShellWorld::~ShellWorld() {
  // The shell goes while its server and display are still there; x and dir are members and outlast
  // this body, so the working folder is left before dir is destroyed.
  host.reset();
  server.reset();
  std::filesystem::current_path(previous_);
}

}  // namespace deskhelp::test
