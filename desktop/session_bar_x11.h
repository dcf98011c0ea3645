// The bar the person sees while a session runs: a small window of its own,
// kept above the others on every desktop, that says who is connected and
// whether they control the mouse and keyboard, with an "End session"
// button, and a shortcut on the whole screen that does the same.
//
// The supporter drives this desktop, so nothing they can do through it may
// hide the bar: it has no frame to close or minimise it by, it never takes
// the focus (so window-manager keys never act on it), and it maps and
// raises itself again when it is unmapped, iconified, destroyed or covered.
//
// Drawn by the host itself (Xlib, cairo and Pango): it appears within a few
// milliseconds of the grant and costs no browser renderer while a session
// runs. Each bar has its own X connection and thread ("session-bar"), which
// waits on the connection and a wake-up descriptor, with a check once a
// second that it is still mapped and on top.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/session_bar_view.h"

namespace deskhelp::desktop {

class SessionBar {
 public:
  // Opens a connection of its own to `display` (empty: DISPLAY), shows the
  // bar and grabs the shortcut. `on_end` runs on the bar's thread each
  // time the person presses "End session" or the shortcut; it must not
  // wait for the bar's end. Null, with the reason in `error`, when no
  // display can be opened.
  static std::unique_ptr<SessionBar> Show(const std::string& display, const SessionBarState& state,
                                          std::function<void()> on_end, std::string* error);
  // Removes the window and the grab and joins the thread. Any thread but
  // the bar's own.
  ~SessionBar();
  SessionBar(const SessionBar&) = delete;
  SessionBar& operator=(const SessionBar&) = delete;

  // Any thread.
  void Update(const SessionBarState& state);
  // Any thread: the bar's X window, 0 until it exists.
  unsigned long window() const;
  // Any thread: whether kEndSessionShortcut is grabbed (and so named on the
  // bar); false while another program holds it.
  bool shortcut() const;

  struct Impl;

 private:
  explicit SessionBar(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace deskhelp::desktop
