// The script the runtime puts into every frame, in an isolated world of its
// own: the page cannot see or call the binding through which it reports.
#pragma once

#include <string>
#include <vector>

#include "runtime/browser.h"

namespace deskhelp::runtime {

// `binding` is the function the script reports through; with
// `suppress_context_menu` it cancels every context menu.
std::string BuildPageScript(const std::string& binding, bool suppress_context_menu);

// One report of the script, read from its binding's payload. The page
// controls what the script sees (it can dispatch mouse events with any
// coordinates, or scale an element without limit), so every value is
// checked here: a report with a value of the wrong type or out of range
// is dropped (kind kNone), a region of that kind is left out.
struct PageReport {
  enum class Kind { kNone, kTitle, kRegions, kDragStart, kDragMove, kDragEnd };
  Kind kind = Kind::kNone;
  std::string title;                     // kTitle
  std::vector<DraggableRegion> regions;  // kRegions
  int screen_x = 0, screen_y = 0;        // kDragStart, kDragMove
  int client_x = 0, client_y = 0;        // kDragStart
};
PageReport ReadPageReport(const std::string& payload);

// Page and screen coordinates the runtime accepts from the page: those of
// an X11 window (16-bit signed positions, 16-bit unsigned sizes).
inline constexpr int kMaxPageCoordinate = 32767;
inline constexpr int kMaxPageExtent = 65535;

}  // namespace deskhelp::runtime
