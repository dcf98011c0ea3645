// Watches the shape of the mouse cursor and reports each new shape.
//
// Platform-neutral interface; the X11 implementation lives in
// cursor_monitor_x11.cc. A monitor holds its own display connection and is
// used from one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "desktop/capture_options.h"
#include "desktop/frame.h"

namespace deskhelp::desktop {

class CursorMonitor {
 public:
  // Only shapes are reported; the pointer's position is not watched.
  enum class Mode { SHAPE_ONLY };

  class Callback {
   public:
    // The receiver owns the cursor.
    virtual void OnMouseCursor(std::unique_ptr<MouseCursor> cursor) = 0;

   protected:
    virtual ~Callback() = default;
  };

  // Returns null, with the reason in `error` (if given), when no display can
  // be reached or it cannot report cursor shapes.
  static std::unique_ptr<CursorMonitor> Create(const CaptureOptions& options,
                                               std::string* error = nullptr);

  virtual ~CursorMonitor() = default;

  virtual void Init(Callback* callback, Mode mode) = 0;

  // Reports the shape through the callback if it differs from the last one
  // reported. The first call reports the shape in force.
  virtual void Capture() = 0;
};

}  // namespace deskhelp::desktop
