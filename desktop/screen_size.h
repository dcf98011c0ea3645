// The primary screen: its rectangle in root-window pixels, the one the
// desktop's pointer coordinates, the resolution report and the streamed image
// all refer to.
//
// Platform-neutral interface; the X11 implementation lives in
// screen_size_x11.cc.
#pragma once

#include <memory>
#include <string>

#include "desktop/frame.h"

namespace deskhelp::desktop {

class PrimaryScreen {
 public:
  // Returns null, with the reason in `error` (if given), when no display can
  // be reached. `display_name` empty means the one DISPLAY names.
  static std::unique_ptr<PrimaryScreen> Create(const std::string& display_name = {},
                                               std::string* error = nullptr);

  virtual ~PrimaryScreen() = default;

  // The rectangle at the time of the call, in root-window coordinates (a
  // primary screen right of another one starts at x > 0). The value is kept
  // and refreshed when the display reports a change. Safe to call from any
  // thread.
  virtual Rect GetRect() = 0;
  // The size of GetRect().
  Size GetSize() {
    const Rect rect = GetRect();
    return {rect.width(), rect.height()};
  }
};

}  // namespace deskhelp::desktop
