// Converts screen frames to I420 into reused buffers, writing only what
// changed since each buffer was last written. A full 1080p conversion costs
// about half a millisecond of CPU per frame; a small moving object costs a
// few of its rectangles.
//
// Every grabbed frame's changed region must be noted, also of frames that
// are not converted (dropped by the frame-rate limit): a buffer is brought
// up to date with the union of the changes since its own picture, which may
// be several frames old while the encoder held the newer buffers. When that
// history is too long or unknown the buffer is converted whole. Buffers
// still held elsewhere are never written: the pool only hands out buffers
// nobody holds. Used from one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "desktop/frame.h"
#include "rtc/video_frame.h"

namespace deskhelp {

class DamageConverter {
 public:
  explicit DamageConverter(size_t max_buffers);

  // Notes what changed in the screen since the previous frame noted.
  void AddChanges(desktop::Size size, const desktop::Region& changed);

  // A buffer showing `frame`, which must be the frame last noted. Null for
  // an empty frame. `converted_pixels`, if given, is how many pixels were
  // converted.
  std::shared_ptr<rtcengine::I420Buffer> Convert(const desktop::Frame& frame,
                                                 int64_t* converted_pixels = nullptr);

 private:
  struct Change {
    uint64_t serial;
    std::vector<desktop::Rect> rects;
  };

  rtcengine::I420BufferPool pool_;
  desktop::Size size_;
  // Advances with each frame that changed anything; buffers carry the
  // serial of the picture they hold.
  uint64_t serial_ = 0;
  std::deque<Change> history_;  // the latest changes, oldest first
};

}  // namespace deskhelp
