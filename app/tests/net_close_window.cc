/*
 * Sends the EWMH close request over a short-lived X connection of its own, and does nothing when
 * no display can be opened.
 */
#include <X11/Xlib.h>

namespace deskhelp::test {

void SendNetCloseWindow(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // source: pager or task bar
  // Goes to the root window, where the window manager listens; event.xclient.window names the one
  // to close.
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // Also flushes the queued event to the server.
  XCloseDisplay(display);
}

}  // namespace deskhelp::test
