#include "testing/x_facts.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace deskhelp::test {

XFacts::XFacts() : display_(XOpenDisplay(nullptr)) {}

XFacts::~XFacts() {
  if (display_) XCloseDisplay(display_);
}

long XFacts::Read(unsigned long window, const char* property, unsigned long type) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long value = 0;
  if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 1, False,
                         type, &actual, &format, &count, &after, &data) == Success &&
      data && format == 32 && count >= 1)
    value = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return value;
}

long XFacts::WmState(unsigned long window) {
  return Read(window, "WM_STATE", XInternAtom(display_, "WM_STATE", False));
}

unsigned long XFacts::ActiveWindow() {
  return static_cast<unsigned long>(
      Read(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW));
}

bool XFacts::Viewable(unsigned long window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
}

bool XFacts::Position(unsigned long window, int* x, int* y) {
  Window child;
  return XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, x, y, &child);
}

unsigned long XFacts::MapOtherWindow() {
  Window window =
      XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 200, 0, 0, 0xffffff);
  XMapWindow(display_, window);
  XSync(display_, False);
  return window;
}

}  // namespace deskhelp::test
