#include "rtc/video_capturer.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace deskhelp::rtcengine {

VideoCapturer::~VideoCapturer() = default;

bool VideoCapturer::GetBestCaptureFormat(const VideoFormat& desired, VideoFormat* best_format) {
  std::vector<uint32_t> preferred;
  if (!GetPreferredFourccs(&preferred)) return false;
  std::lock_guard lock(formats_mutex_);
  if (!supported_formats_ || supported_formats_->empty()) return false;

  const int64_t desired_pixels = static_cast<int64_t>(desired.width) * desired.height;
  const VideoFormat* best = nullptr;
  int64_t best_pixel_distance = std::numeric_limits<int64_t>::max();
  int64_t best_interval_distance = std::numeric_limits<int64_t>::max();
  for (const VideoFormat& format : *supported_formats_) {
    if (!preferred.empty() &&
        std::find(preferred.begin(), preferred.end(), format.fourcc) == preferred.end()) {
      continue;
    }
    const int64_t pixels = static_cast<int64_t>(format.width) * format.height;
    const int64_t pixel_distance = std::llabs(pixels - desired_pixels);
    const int64_t interval_distance = std::llabs(format.interval_ns - desired.interval_ns);
    if (pixel_distance < best_pixel_distance ||
        (pixel_distance == best_pixel_distance && interval_distance < best_interval_distance)) {
      best = &format;
      best_pixel_distance = pixel_distance;
      best_interval_distance = interval_distance;
    }
  }
  if (!best) return false;
  if (best_format) {
    *best_format = *best;
    best_format->interval_ns = std::max(best->interval_ns, desired.interval_ns);
  }
  return true;
}

const std::vector<VideoFormat>* VideoCapturer::GetSupportedFormats() const {
  std::lock_guard lock(formats_mutex_);
  return supported_formats_ ? &*supported_formats_ : nullptr;
}

const VideoFormat* VideoCapturer::GetCaptureFormat() const {
  std::lock_guard lock(formats_mutex_);
  return capture_format_.get();
}

void VideoCapturer::SetSupportedFormats(const std::vector<VideoFormat>& formats) {
  std::lock_guard lock(formats_mutex_);
  supported_formats_ = formats;
}

void VideoCapturer::SetCaptureFormat(const VideoFormat* format) {
  std::lock_guard lock(formats_mutex_);
  capture_format_ = format ? std::make_unique<VideoFormat>(*format) : nullptr;
}

void VideoCapturer::SetCaptureState(CaptureState state) {
  capture_state_.store(state);
  if (state != CS_RUNNING) {
    // A new run starts its frame pacing afresh.
    std::lock_guard lock(sinks_mutex_);
    next_frame_time_ns_.reset();
  }
}

void VideoCapturer::AddOrUpdateSink(VideoSinkInterface* sink, int max_framerate_fps) {
  if (!sink) return;
  std::lock_guard lock(sinks_mutex_);
  for (SinkEntry& entry : sinks_) {
    if (entry.sink == sink) {
      entry.max_framerate_fps = max_framerate_fps;
      return;
    }
  }
  sinks_.push_back({sink, max_framerate_fps});
}

void VideoCapturer::RemoveSink(VideoSinkInterface* sink) {
  std::lock_guard lock(sinks_mutex_);
  std::erase_if(sinks_, [sink](const SinkEntry& entry) { return entry.sink == sink; });
  if (sinks_.empty()) next_frame_time_ns_.reset();
}

bool VideoCapturer::HasSinks() const {
  std::lock_guard lock(sinks_mutex_);
  return !sinks_.empty();
}

int64_t VideoCapturer::FrameIntervalNsLocked() const {
  int64_t interval = 0;
  {
    std::lock_guard lock(formats_mutex_);
    if (capture_format_) interval = capture_format_->interval_ns;
  }
  for (const SinkEntry& entry : sinks_) {
    interval = std::max(interval, VideoFormat::FpsToInterval(entry.max_framerate_fps));
  }
  return interval;
}

bool VideoCapturer::AdaptFrame(int width, int height, int64_t camera_time_us,
                               int64_t system_time_us, int* out_width, int* out_height,
                               int* crop_width, int* crop_height, int* crop_x, int* crop_y,
                               int64_t* translated_camera_time_us) {
  std::lock_guard lock(sinks_mutex_);
  if (sinks_.empty()) return false;

  const int64_t interval = FrameIntervalNsLocked();
  if (interval != limiter_interval_ns_) {
    limiter_interval_ns_ = interval;
    next_frame_time_ns_.reset();
  }
  if (interval > 0) {
    // A generic cell rate algorithm: a frame is due an interval after the
    // last one passed (after that one's due time, if it came early) and may
    // come up to a whole interval before. A capture loop following a screen
    // that changes at the limit's own rate delivers frames unevenly (passes
    // at least 3/4 of a period apart, now and then one late); half an
    // interval of tolerance refused 2-3 of those 60 frames a second. Over
    // any span at most two frames more than the rate pass, and a pause
    // earns no burst beyond that.
    const int64_t now_ns = system_time_us * 1000;
    if (next_frame_time_ns_ && now_ns < *next_frame_time_ns_ - interval) return false;
    next_frame_time_ns_ = std::max(next_frame_time_ns_.value_or(now_ns), now_ns) + interval;
  }

  if (out_width) *out_width = width;
  if (out_height) *out_height = height;
  if (crop_width) *crop_width = width;
  if (crop_height) *crop_height = height;
  if (crop_x) *crop_x = 0;
  if (crop_y) *crop_y = 0;
  if (translated_camera_time_us) *translated_camera_time_us = camera_time_us;
  return true;
}

void VideoCapturer::OnFrame(const VideoFrame& frame, int /*orig_width*/, int /*orig_height*/) {
  std::lock_guard lock(sinks_mutex_);
  for (const SinkEntry& entry : sinks_) entry.sink->OnFrame(frame);
}

}  // namespace deskhelp::rtcengine
