// The base of every video capture source. A source reports the formats it can
// deliver, is started and stopped by the video source that owns it, and hands
// frames to the sinks registered with it, after asking AdaptFrame whether a
// frame is wanted at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rtc/video_frame.h"

namespace deskhelp::rtcengine {

constexpr uint32_t MakeFourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
constexpr uint32_t FOURCC_I420 = MakeFourcc('I', '4', '2', '0');

constexpr int64_t kNumNanosecsPerSec = 1'000'000'000;

struct VideoFormat {
  int width = 0;
  int height = 0;
  int64_t interval_ns = 0;  // time between frames; 0 = no limit
  uint32_t fourcc = 0;

  static int64_t FpsToInterval(int fps) { return fps > 0 ? kNumNanosecsPerSec / fps : 0; }
  bool operator==(const VideoFormat&) const = default;
};

enum CaptureState { CS_STOPPED, CS_STARTING, CS_RUNNING, CS_FAILED };

class VideoCapturer {
 public:
  VideoCapturer() = default;
  VideoCapturer(const VideoCapturer&) = delete;
  VideoCapturer& operator=(const VideoCapturer&) = delete;
  virtual ~VideoCapturer();

  virtual CaptureState Start(const VideoFormat& format) = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() = 0;
  virtual bool IsScreencast() const = 0;
  // Appends the pixel formats the source can deliver, best first.
  virtual bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) = 0;
  // Asks for the next frame even if nothing changed (see
  // VideoTrackSourceInterface::RequestRefreshFrame). Any thread.
  virtual void RequestRefreshFrame() {}
  // The size the first frames will most likely have (see
  // VideoTrackSourceInterface::GetFrameSizeHint). Any thread.
  virtual bool GetFrameSizeHint(int* width, int* height) const {
    (void)width;
    (void)height;
    return false;
  }

  // Picks the supported format closest to `desired` (pixel count first, then
  // frame interval) among those whose fourcc the source prefers. The result
  // has the supported size and fourcc and the slower of the two intervals,
  // since a source cannot deliver faster than it supports. False when no
  // supported format qualifies.
  bool GetBestCaptureFormat(const VideoFormat& desired, VideoFormat* best_format);

  // Null while no formats were set. Only valid until the next
  // SetSupportedFormats; set once at construction by the sources.
  const std::vector<VideoFormat>* GetSupportedFormats() const;
  // Null while no capture format is in force.
  const VideoFormat* GetCaptureFormat() const;
  CaptureState capture_state() const { return capture_state_.load(); }

  // Called by the video source. max_framerate_fps <= 0 means the sink sets
  // no limit. Thread-safe.
  void AddOrUpdateSink(VideoSinkInterface* sink, int max_framerate_fps);
  // After it returns, `sink` gets no more frames. Thread-safe.
  void RemoveSink(VideoSinkInterface* sink);
  bool HasSinks() const;

 protected:
  void SetSupportedFormats(const std::vector<VideoFormat>& formats);
  void SetCaptureFormat(const VideoFormat* format);  // null clears
  void SetCaptureState(CaptureState state);

  // Decides whether a frame captured now is wanted: false while no sink is
  // registered, and for frames that come sooner than the capture format's
  // interval or the strictest sink's frame rate allow. The frame keeps its
  // size (outputs = inputs, crop = whole frame) and its camera time.
  // Thread-safe; called on the capture thread.
  bool AdaptFrame(int width, int height, int64_t camera_time_us, int64_t system_time_us,
                  int* out_width, int* out_height, int* crop_width, int* crop_height, int* crop_x,
                  int* crop_y, int64_t* translated_camera_time_us);

  // Hands the frame to every registered sink. Called on the capture thread.
  void OnFrame(const VideoFrame& frame, int orig_width, int orig_height);

 private:
  struct SinkEntry {
    VideoSinkInterface* sink;
    int max_framerate_fps;
  };
  int64_t FrameIntervalNsLocked() const;

  std::atomic<CaptureState> capture_state_{CS_STOPPED};

  mutable std::mutex formats_mutex_;
  std::optional<std::vector<VideoFormat>> supported_formats_;
  std::unique_ptr<VideoFormat> capture_format_;

  // Guards the sinks and the frame-rate limiter; held while frames are
  // delivered so RemoveSink is a barrier.
  mutable std::mutex sinks_mutex_;
  std::vector<SinkEntry> sinks_;
  std::optional<int64_t> next_frame_time_ns_;
  int64_t limiter_interval_ns_ = 0;
};

}  // namespace deskhelp::rtcengine
