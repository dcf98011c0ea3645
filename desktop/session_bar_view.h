// What the session bar says and how it looks: the supporter's name cleaned
// and worded, laid out and drawn with Pango and cairo on the surface the
// bar gives it. No X here: desktop/session_bar_x11 keeps the window.
#pragma once

#include <string>

// Declared as cairo and Pango do, so that this header needs neither.
typedef struct _cairo cairo_t;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;

namespace deskhelp::desktop {

struct SessionBarState {
  std::string supporter;   // as the server sent it; cleaned for display
  bool connected = false;  // false while a grant waits for the supporter
  bool control = false;    // the supporter's input reaches the desktop now
};

// The shortcut the bar grabs on the root window, as it names it. Common
// desktops (GNOME, KDE, Xfce, Cinnamon, MATE, openbox) bind nothing to it.
inline constexpr char kEndSessionShortcut[] = "Ctrl+Alt+Shift+E";

// A name from the network as the bar shows it, cleaned as the window
// cleans names: format characters (bidirectional overrides and isolates,
// zero-width ones) removed, control characters and line or paragraph
// separators made blanks, blanks folded, ends trimmed, invalid UTF-8
// replaced; "A supporter" when nothing is left. At most 64 characters
// (then "…").
std::string CleanSupporterName(const std::string& name);

// The bar's first line as plain text, also the window's title, e.g.
// "Sam from IT controls your mouse and keyboard". The name is cleaned; in
// the drawn line it is isolated (FSI … PDI) so that it cannot reorder the
// words around it.
std::string SessionBarText(const SessionBarState& state);

// One thread at a time.
class SessionBarView {
 public:
  SessionBarView();
  ~SessionBarView();
  SessionBarView(const SessionBarView&) = delete;
  SessionBarView& operator=(const SessionBarView&) = delete;

  // Lays the bar out for `state`, at most `max_width` pixels wide (a long
  // line is cut with "…"); the second line names the shortcut when
  // `shortcut` (it is grabbed).
  void Layout(const SessionBarState& state, bool shortcut, int max_width);
  int width() const { return width_; }
  int height() const { return height_; }
  // Whether bar pixel (x, y) is on the End session button.
  bool InButton(int x, int y) const;
  // Draws the whole bar at (0, 0); `hover` and `pressed` are the button's.
  void Draw(cairo_t* cr, bool hover, bool pressed) const;

 private:
  PangoFontMap* font_map_ = nullptr;
  PangoContext* pango_ = nullptr;
  PangoLayout* line_ = nullptr;
  PangoLayout* hint_ = nullptr;
  PangoLayout* label_ = nullptr;
  SessionBarState state_;
  int width_ = 0, height_ = 0;
  int button_x_ = 0, button_y_ = 0, button_w_ = 0;
};

}  // namespace deskhelp::desktop
