// Prints what is held down on the X display DISPLAY names, as one line of
// JSON: {"buttons": [1, ...], "keys": ["Shift_L", ...]}, from the core
// pointer's button mask (XQueryPointer) and the keyboard's key map
// (XQueryKeymap). For tests that check what a session left pressed.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x_input_state: cannot open the display\n");
    return 2;
  }
  Window root_return = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x, &root_y, &x, &y,
                &mask);
  std::string out = "{\"buttons\": [";
  const unsigned int buttons[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
  bool first = true;
  for (int i = 0; i < 5; ++i) {
    if (!(mask & buttons[i])) continue;
    out += (first ? "" : ", ") + std::to_string(i + 1);
    first = false;
  }
  out += "], \"keys\": [";
  char keys[32] = {};
  XQueryKeymap(display, keys);
  first = true;
  for (int code = 8; code < 256; ++code) {
    if (!(keys[code / 8] & (1 << (code % 8)))) continue;
    const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
    const char* name = sym ? XKeysymToString(sym) : nullptr;
    out += (first ? "\"" : ", \"") + (name ? std::string(name) : std::to_string(code)) + "\"";
    first = false;
  }
  out += "]}";
  std::printf("%s\n", out.c_str());
  XCloseDisplay(display);
  return 0;
}
