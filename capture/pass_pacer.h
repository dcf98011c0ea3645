// How soon the screen capturer's next pass may start, from what its passes
// sent. Small changes (a spinner, a caret, a tooltip, a clock) go at a
// reduced rate: for them the encoder's work on the whole picture is most of
// the cost, whatever changed. The pointer is not in the picture (the
// supporter draws it from its shape), so its motion never counts.
#pragma once

#include <cstdint>

namespace deskhelp {

class PassPacer {
 public:
  enum class Sent { kNothing, kSmallChange, kLargeChange };

  // A change under 1/kSmallChangeDivisor of the screen is small: at 1080p
  // up to a 360 px square.
  static constexpr int64_t kSmallChangeDivisor = 16;
  // Small changes go at most 30 a second for their first second, then at
  // most 15 while they go on: a 100 px object moving on a still 1080p page
  // cost the host and the X server 0.20 cores at 60 pictures a second
  // (VP8), 0.10-0.13 at 30 and 0.065-0.072 at 15.
  static constexpr int64_t kFirstSmallIntervalNs = 1'000'000'000 / 30;
  static constexpr int64_t kLongSmallIntervalNs = 1'000'000'000 / 15;
  static constexpr int64_t kFirstSmallRunNs = 1'000'000'000;
  // A run of small changes ends with a large change or this long without a
  // small one.
  static constexpr int64_t kRunGapNs = 200'000'000;

  // Whether a picture of `width` x `height` with `changed_pixels` changed
  // is a small change.
  static bool IsSmall(int64_t changed_pixels, int width, int height) {
    return changed_pixels > 0 && changed_pixels * kSmallChangeDivisor < int64_t{width} * height;
  }

  // After a pass that started at `start_ns` and sent `sent`: the least time
  // from its start to the next pass's start, given the full-rate
  // `interval_ns`. `interacting` (the supporter's input is recent) keeps
  // the full rate, so that a reaction and what the supporter drives do not
  // wait.
  int64_t MinGap(Sent sent, int64_t start_ns, bool interacting, int64_t interval_ns);

 private:
  int64_t run_start_ns_ = -1;  // the current run of small changes; -1: none
  int64_t last_small_ns_ = -1;
};

}  // namespace deskhelp
