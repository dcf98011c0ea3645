#include "base/x11_errors.h"

#include <atomic>
#include <mutex>

#include "base/logging.h"

namespace deskhelp::x11 {
namespace {

thread_local XErrorTrap* g_current_trap = nullptr;
std::atomic<bool> g_connection_lost{false};

int HandleXError(Display* display, XErrorEvent* event) {
  if (g_current_trap && g_current_trap->Record(display, event->error_code)) return 0;
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof(text));
  DH_LOG(WARNING) << "X error " << static_cast<int>(event->error_code) << " (" << text
                  << ") on request " << static_cast<int>(event->request_code) << "."
                  << static_cast<int>(event->minor_code);
  return 0;
}

// exchange returns the old value, so one caller logs the ERROR even if several connections fail
// together.
int HandleXIOError(Display* display) {
  // Every connection to the server sees the loss; the user reads it once.
  if (!g_connection_lost.exchange(true))
    DH_LOG(ERROR) << "X connection to \"" << DisplayString(display)
                  << "\" lost: the X server ended or closed it";
  else
    DH_LOG(INFO) << "another X connection to \"" << DisplayString(display) << "\" lost";
  return 0;
}

void IgnoreConnectionLoss(Display*, void*) {}

}  // namespace

void InstallXErrorHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Must run before other Xlib calls, since displays are used from several threads.
    XInitThreads();
    XSetErrorHandler(HandleXError);
    XSetIOErrorHandler(HandleXIOError);
  });
}

bool ConnectionLost() { return g_connection_lost.load(); }

void ForgetConnectionLoss() { g_connection_lost.store(false); }

void KeepAliveOnConnectionLoss(Display* display, void (*on_lost)(Display*, void*), void* data) {
  XSetIOErrorExitHandler(display, on_lost ? on_lost : IgnoreConnectionLoss, data);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), previous_(g_current_trap) {
  g_current_trap = this;
}

// Traps must end in reverse order of creation, on the thread that made them, or the list would
// point at a dead trap.
XErrorTrap::~XErrorTrap() { g_current_trap = previous_; }

bool XErrorTrap::Record(Display* display, int code) {
  if (display != display_) return previous_ && previous_->Record(display, code);
  // Later errors are still swallowed but do not replace the first code.
  if (error_code_ == 0) error_code_ = code;
  return true;
}

}  // namespace deskhelp::x11
