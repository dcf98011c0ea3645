/*
 * Picks the gap after each pass, remembering the current run of small changes between calls.
 */
#include "capture/pass_pacer.h"

namespace deskhelp {

int64_t PassPacer::MinGap(Sent sent, int64_t start_ns, bool interacting, int64_t interval_ns) {
  const int64_t full_rate = interval_ns * 3 / 4;
  if (sent == Sent::kLargeChange) run_start_ns_ = -1;
  if (sent != Sent::kSmallChange) return full_rate;
  if (run_start_ns_ < 0 || start_ns - last_small_ns_ > kRunGapNs) run_start_ns_ = start_ns;
  last_small_ns_ = start_ns;
  // Tested after the run is updated, so time spent interacting still uses up its first second.
  if (interacting) return full_rate;
  return start_ns - run_start_ns_ < kFirstSmallRunNs ? kFirstSmallIntervalNs : kLongSmallIntervalNs;
}

}  // namespace deskhelp
