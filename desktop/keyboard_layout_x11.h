// The keyboard layout in force on an X display, read through XKB.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>

namespace deskhelp::desktop {

struct XkbLayout {
  std::string layout;   // "ch"
  std::string variant;  // "fr", or empty
};

// The active group's layout and variant, from the XKB rules names of the
// root window (_XKB_RULES_NAMES). False when the display has no such names
// (a keymap loaded without rules).
bool QueryXkbLayout(Display* display, XkbLayout* layout);

// LanguageIdOfXkbLayout of QueryXkbLayout; 0 when there is none.
uint16_t QueryKeyboardLanguageId(Display* display);

}  // namespace deskhelp::desktop
