// What the screen grabber and the cursor monitor connect to and how.
#pragma once

#include <string>

namespace deskhelp::desktop {

struct CaptureOptions {
  // The display to capture, e.g. ":0". Empty means the one DISPLAY names.
  std::string display_name;
  // Mark in every frame the region that changed since the previous frame.
  // When off, every frame is reported as wholly changed.
  bool detect_updated_region = false;

  static CaptureOptions CreateDefault() { return CaptureOptions{}; }
  void set_detect_updated_region(bool detect) { detect_updated_region = detect; }
};

}  // namespace deskhelp::desktop
