// Grabs the primary screen (its rectangle of the root window, see
// screen_size.h), frame by frame, on the caller's thread.
//
// Platform-neutral interface; the X11 implementation lives in
// screen_grabber_x11.cc. A grabber holds its own display connection and is
// used from one thread at a time.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/capture_options.h"
#include "desktop/frame.h"

namespace deskhelp::desktop {

using SourceId = intptr_t;

// Sleeps until `deadline_ns` on CLOCK_MONOTONIC, through signals.
inline void SleepUntil(int64_t deadline_ns) {
  const timespec deadline{static_cast<time_t>(deadline_ns / 1'000'000'000),
                          static_cast<long>(deadline_ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

struct Source {
  SourceId id = 0;
  std::string title;
};
using SourceList = std::vector<Source>;

class ScreenGrabber {
 public:
  enum class Result {
    SUCCESS,
    // This grab failed (e.g. the screen was being resized); try again.
    ERROR_TEMPORARY,
    // The grabber cannot grab any more (e.g. the display went away).
    ERROR_PERMANENT,
  };

  class Callback {
   public:
    // `frame` is null unless `result` is SUCCESS. The frame stays valid for
    // as long as the receiver keeps it, also across later grabs.
    virtual void OnCaptureResult(Result result, std::unique_ptr<Frame> frame) = 0;

   protected:
    virtual ~Callback() = default;
  };

  // Returns null, with the reason in `error` (if given), when no grabber can
  // be made: no display, or a display without what grabbing needs.
  static std::unique_ptr<ScreenGrabber> Create(const CaptureOptions& options,
                                               std::string* error = nullptr);

  virtual ~ScreenGrabber() = default;

  // The screens that can be grabbed; the first is the default.
  virtual bool GetSourceList(SourceList* sources) = 0;
  virtual bool SelectSource(SourceId id) = 0;

  // Sets where results go. Must be called before CaptureFrame.
  virtual void Start(Callback* callback) = 0;

  // Grabs one frame and reports it through the callback before returning.
  // The first frame after Start, and the first after a size change, are
  // reported as wholly changed.
  virtual void CaptureFrame() = 0;

  // Waits until the screen has changed since the last grab or until
  // `deadline_ns` (CLOCK_MONOTONIC) passes, whichever comes first; true if
  // a change is waiting. A grabber that cannot tell waits for the deadline
  // and returns false. Called on CaptureFrame's thread.
  virtual bool WaitForChange(int64_t deadline_ns) {
    SleepUntil(deadline_ns);
    return false;
  }

  // The size the next grab's frame will have, when the grabber knows it.
  // On CaptureFrame's thread, or before Start.
  virtual bool GetFrameSize(int* width, int* height) {
    (void)width;
    (void)height;
    return false;
  }
};

}  // namespace deskhelp::desktop
