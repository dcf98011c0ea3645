#include "desktop/x11_display.h"

#include <cstdlib>

namespace deskhelp::desktop {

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
  x11::KeepAliveOnConnectionLoss(display_, &XDisplay::OnConnectionLost, this);
}

XDisplay::~XDisplay() {
  // Closing a connection Xlib has already given up on can block for good in
  // its internal lock; the process is on its way out then, so the dead
  // connection's memory is left behind instead.
  if (!lost() && !x11::ConnectionLost()) XCloseDisplay(display_);
}

void XDisplay::OnConnectionLost(Display*, void* self) {
  static_cast<XDisplay*>(self)->lost_.store(true, std::memory_order_relaxed);
}

}  // namespace deskhelp::desktop
