// Where the screen capture source sends each new shape of the mouse cursor.
#pragma once

#include <memory>

#include "desktop/frame.h"

namespace deskhelp {

// A cursor shape: image (B,G,R,A, rows packed, alpha premultiplied) and
// hotspot. Handed over owned.
using MouseCursor = desktop::MouseCursor;

class CursorObserver {
 public:
  virtual ~CursorObserver() = default;
  // Called on the capture thread; the observer owns `cursor` from then on.
  virtual void OnMouseCursor(std::unique_ptr<MouseCursor> cursor) = 0;
};

}  // namespace deskhelp
