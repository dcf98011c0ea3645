// X servers for tests: Xvfb on a display number it picks itself
// (-displayfd), so that tests side by side never share one.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace deskhelp::test {

// Starts Xvfb with `screen` (e.g. "1920x1080x24") and waits until it
// accepts clients. Returns ":N" and sets `pid`; empty on failure.
std::string StartXvfb(const std::string& screen, pid_t* pid);

// A private Xvfb (w x h x 24), stopped with the object.
class Xvfb {
 public:
  // Null if it does not start.
  static std::unique_ptr<Xvfb> Start(int width, int height);
  ~Xvfb();  // stops the server and waits for it
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Kills the server now (for tests of a server that goes away).
  void Kill();

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// An X display for the test. Reuses $DISPLAY when the runner set one and no
// window manager is asked for; otherwise starts Xvfb 1920x1080 on a free
// display (and openbox on it with `window_manager`). Exports DISPLAY while
// alive.
class XServer {
 public:
  explicit XServer(bool window_manager = false);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  std::string previous_;
  bool had_previous_ = false;
  std::unique_ptr<Xvfb> xvfb_;
  pid_t wm_ = -1;
};

}  // namespace deskhelp::test
