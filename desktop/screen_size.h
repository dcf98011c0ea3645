// Size of the primary screen in pixels: the one the desktop's pointer
// coordinates and the streamed image refer to.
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

  // The size at the time of the call: the value is kept and refreshed when
  // the display reports a change. Safe to call from any thread.
  virtual Size GetSize() = 0;
};

}  // namespace deskhelp::desktop
