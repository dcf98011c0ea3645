// A VP8 encoder for screens. Most pictures of a desktop differ from the one
// before in a few places (a cursor, a clock, the line being typed), yet a
// general encoder spends the same time on every block of a 1080p picture.
// This one finds the 16x16 blocks that changed and hands libvpx an active
// map, so that the blocks that did not are sent as "unchanged" without
// being searched; big changes (a scroll, a dragged window) are encoded
// whole, as any VP8 encoder would.
#pragma once

#include <cstdint>
#include <vector>

namespace deskhelp::rtcengine {

// The GStreamer element's factory name: I420 in, VP8 out (video/x-vp8).
inline constexpr char kScreenVp8Encoder[] = "deskhelpvp8enc";

// Registers the element with GStreamer, once; gst_init must have run.
// Returns false if GStreamer refused it.
bool RegisterScreenVp8Encoder();

// Makes libvpx's encoder for pictures of this size on a thread of its own,
// ahead of the session that will need it: its set-up (about 200 ms at 1080p
// on a cold process) would otherwise come between the offer and the first
// picture. The next element set up for this size takes it, waiting if it
// is still being made. One left unused for kPreparedEncoderKeepSeconds is
// dropped, as is the one before when another size is prepared. Any thread.
inline constexpr int kPreparedEncoderKeepSeconds = 120;
void PrepareScreenVp8Encoder(int width, int height);
// Drops a prepared encoder (the session it was for will not come), and
// returns once it is destroyed. Any thread.
void DropPreparedScreenVp8Encoder();
// The same without waiting: the encoder is destroyed in the background.
// Any thread.
void DropPreparedScreenVp8EncoderSoon();
// Whether an encoder for this size is prepared or being made. Any thread.
bool HasPreparedScreenVp8Encoder(int width, int height);

// One planar 4:2:0 picture, as read by ChangedBlocks.
struct PictureView {
  const uint8_t* data[3];
  int stride[3];
  int width;
  int height;
};

// Which 16x16 blocks the encoder should work on: those that changed from
// the previous picture, and for a while those that changed recently. A
// block that stops changing keeps being encoded for kRefinePictures
// pictures, so that a region first sent coarsely (the rate control starved
// it during a scroll) is refined once it is still, as it would be without
// the map. Used on one thread at a time.
class ChangedBlocks {
 public:
  static constexpr int kRefinePictures = 30;

  // Compares `current` with `previous` (same size) and updates the map.
  // A null `previous`, or a new size, marks every block changed.
  void Update(const PictureView& current, const PictureView* previous);
  // Marks every block changed (a key frame was sent).
  void MarkAllChanged();

  // Row-major, one byte per block: 1 to encode, 0 to send unchanged.
  const std::vector<uint8_t>& map() const { return map_; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  int active_count() const { return active_; }

 private:
  void Age(const std::vector<uint8_t>& changed_row, int row);

  int rows_ = 0;
  int cols_ = 0;
  int active_ = 0;
  std::vector<uint8_t> since_change_;  // pictures since each block last changed
  std::vector<uint8_t> map_;
  std::vector<uint8_t> changed_row_;  // scratch for Update, kept between pictures
};

}  // namespace deskhelp::rtcengine
