// The session indicator over the desktop's session bar: the bar is made at
// the grant (or the session's start) and goes at its end; "End session" and
// the shortcut end the session as the window's End does.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "desktop/session_bar_x11.h"
#include "session/session_indicator.h"

namespace deskhelp {

class SessionBarIndicator : public SessionIndicator {
 public:
  // `end_session` runs on the UI thread when the person ends the session
  // from the bar.
  explicit SessionBarIndicator(std::function<void()> end_session);
  ~SessionBarIndicator() override;

  // Control sequence (any one thread at a time).
  void Show(const Shown& shown) override;
  void Hide() override;

  // Any thread: the bar's X window, 0 while none is shown.
  unsigned long window();

 private:
  std::function<void()> end_session_;
  std::mutex mutex_;  // guards bar_ against window()
  std::unique_ptr<desktop::SessionBar> bar_;
  bool failed_ = false;  // no display: said once
};

}  // namespace deskhelp
