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

#include "base/x11_errors.h"

namespace deskhelp::desktop {

// The process-wide handlers and the traps belong to base/x11_errors.
using x11::InstallXErrorHandlers;
using x11::XErrorTrap;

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

}  // namespace deskhelp::desktop
