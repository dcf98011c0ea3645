#include "desktop/x11_display.h"

#include <cstdlib>
#include <mutex>

#include "base/logging.h"

namespace deskhelp::desktop {
namespace {

thread_local XErrorTrap* g_current_trap = nullptr;

int HandleXError(Display* display, XErrorEvent* event) {
  if (g_current_trap && g_current_trap->Record(display, event->error_code)) return 0;
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof(text));
  DH_LOG(WARNING) << "X error " << static_cast<int>(event->error_code) << " (" << text
                  << ") on request " << static_cast<int>(event->request_code) << "."
                  << static_cast<int>(event->minor_code);
  return 0;
}

int HandleXIOError(Display* display) {
  DH_LOG(ERROR) << "X connection to " << DisplayString(display) << " lost";
  return 0;
}

}  // namespace

void InstallXErrorHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(HandleXError);
    XSetIOErrorHandler(HandleXIOError);
  });
}

std::unique_ptr<XDisplay> XDisplay::Open(const std::string& name, std::string* error) {
  InstallXErrorHandlers();
  std::string shown = name;
  if (shown.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) {
      if (error) *error = "no X display: DISPLAY is not set";
      return nullptr;
    }
    shown = env;
  }
  Display* display = XOpenDisplay(shown.c_str());
  if (!display) {
    if (error) *error = "cannot open X display \"" + shown + "\"";
    return nullptr;
  }
  return std::unique_ptr<XDisplay>(new XDisplay(display, shown));
}

XDisplay::XDisplay(Display* display, std::string name) : display_(display), name_(std::move(name)) {
  // Without an exit handler of our own Xlib ends the process when the server
  // goes away; with it, calls on the dead connection just fail.
  XSetIOErrorExitHandler(display_, &XDisplay::OnConnectionLost, this);
}

XDisplay::~XDisplay() { XCloseDisplay(display_); }

void XDisplay::OnConnectionLost(Display*, void* self) {
  static_cast<XDisplay*>(self)->lost_.store(true, std::memory_order_relaxed);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), previous_(g_current_trap) {
  g_current_trap = this;
}

XErrorTrap::~XErrorTrap() { g_current_trap = previous_; }

bool XErrorTrap::Record(Display* display, int code) {
  if (display != display_) return previous_ && previous_->Record(display, code);
  if (error_code_ == 0) error_code_ = code;
  return true;
}

}  // namespace deskhelp::desktop
