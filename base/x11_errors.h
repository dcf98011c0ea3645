// The one owner of Xlib's process-wide error handlers. Xlib's defaults end
// the process on any protocol error and on a lost connection; every part
// of deskhelp that talks to an X server installs these instead, so that
// the handlers do not depend on which part opened a display first.
//
// Errors caught by an XErrorTrap are recorded for its caller; any other
// error is logged as a WARNING. A lost connection is logged as an ERROR;
// give each Display a KeepAliveOnConnectionLoss so that Xlib does not exit
// then, and calls on it simply fail.
#pragma once

#include <X11/Xlib.h>

namespace deskhelp::x11 {

// Installs the handlers (once; later calls do nothing), and XInitThreads.
// Call before the first XOpenDisplay of the process.
void InstallXErrorHandlers();

// True once any X connection of this process has been lost: the desktop
// the host serves is gone, and the program must not end as if all went well.
bool ConnectionLost();
// A loss that was one connection's alone: a client closed it (XKillClient)
// and a new connection to the same server was opened after it. Only for a
// caller that has just opened that new connection.
void ForgetConnectionLoss();

// Without this, Xlib calls exit() once the I/O error handler returns.
// `on_lost` (may be null) is called on the thread that saw the loss.
void KeepAliveOnConnectionLoss(Display* display, void (*on_lost)(Display*, void*) = nullptr,
                               void* data = nullptr);

// Catches the X errors of the requests made on `display` by this thread
// while the trap lives (traps nest; each catches its own display's). Call
// XSync (or a request with a reply) before asking, so that the server's
// answer has arrived.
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

}  // namespace deskhelp::x11
