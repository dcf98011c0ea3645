// One connection to an X server, with error handling that never ends the
// process (Xlib's default handlers exit on any protocol error and on a lost
// connection).
//
// Each desktop object opens its own connection and uses it from one thread
// at a time.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

namespace deskhelp::desktop {

// Installs the process-wide X error handlers of deskhelp (once; later calls
// do nothing). Errors not caught by an XErrorTrap are logged, never fatal.
void InstallXErrorHandlers();

class XDisplay {
 public:
  // Opens `name` (empty: the DISPLAY environment variable). Returns null and
  // a readable reason in `error` when there is no display to open.
  static std::unique_ptr<XDisplay> Open(const std::string& name, std::string* error);

  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return display_; }
  const std::string& name() const { return name_; }
  // True once the connection to the server has been lost; every later call
  // on it fails.
  bool lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  XDisplay(Display* display, std::string name);
  static void OnConnectionLost(Display* display, void* self);

  Display* display_;
  std::string name_;
  std::atomic<bool> lost_{false};
};

// Catches the X errors of the requests made on `display` by this thread
// while the trap lives. Call XSync (or a request with a reply) before
// asking, so that the server's answer has arrived.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // The first error code caught so far, 0 if none.
  int error_code() const { return error_code_; }
  // Records an error made on this trap's display (or an enclosing trap's);
  // false if no trap of this thread watches `display`.
  bool Record(Display* display, int code);

 private:
  Display* display_;
  XErrorTrap* previous_;
  int error_code_ = 0;
};

}  // namespace deskhelp::desktop
