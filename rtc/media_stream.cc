// Local media: the stream, the video track and the video source that owns a
// capture source.
#include <algorithm>
#include <mutex>

#include "base/logging.h"
#include "rtc/media_internal.h"

namespace deskhelp::rtcengine {

// Ties capture to demand: adding a sink starts the capturer if it is idle, removing the last one
// stops it, and the destructor stops it and detaches the sinks that remain. The source's mutex
// stays held across the capturer calls, so a start and a stop cannot interleave. Streams refuse a
// second track with the same id.
VideoSource::VideoSource(std::unique_ptr<VideoCapturer> capturer)
    : capturer_(std::move(capturer)) {}

VideoSource::~VideoSource() {
  std::lock_guard lock(mutex_);
  if (capturer_ && capturer_->IsRunning()) capturer_->Stop();
  // Without a capturer AddOrUpdateSink records no sink, so the loop is then empty and the pointer
  // is not used.
  for (VideoSinkInterface* sink : sinks_) capturer_->RemoveSink(sink);
  // The capturer goes with its source; it joins its own thread.
  capturer_.reset();
}

void VideoSource::AddOrUpdateSink(VideoSinkInterface* sink, int max_framerate_fps) {
  std::lock_guard lock(mutex_);
  if (!capturer_ || !sink) return;
  capturer_->AddOrUpdateSink(sink, max_framerate_fps);
  // Listed once however often the rate is updated, so RemoveSink sees an empty list as soon as the
  // last sink goes.
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
  // The sink stays listed after a failed start, and the next call tries the start again.
  if (!capturer_->IsRunning()) {
    VideoFormat desired{1920, 1080, VideoFormat::FpsToInterval(60), FOURCC_I420};
    VideoFormat best;
    if (capturer_->GetBestCaptureFormat(desired, &best)) desired = best;
    const CaptureState state = capturer_->Start(desired);
    if (state != CS_RUNNING && state != CS_STARTING) {
      DH_LOG(WARNING) << "Video source: the capture source did not start";
    }
  }
}

void VideoSource::RemoveSink(VideoSinkInterface* sink) {
  std::lock_guard lock(mutex_);
  if (!capturer_) return;
  capturer_->RemoveSink(sink);
  std::erase(sinks_, sink);
  if (sinks_.empty() && capturer_->IsRunning()) capturer_->Stop();
}

bool VideoSource::GetFrameSizeHint(int* width, int* height) const {
  std::lock_guard lock(mutex_);
  return capturer_ && capturer_->GetFrameSizeHint(width, height);
}

void VideoSource::RequestRefreshFrame() {
  std::lock_guard lock(mutex_);
  if (capturer_) capturer_->RequestRefreshFrame();
}

bool VideoSource::is_screencast() const {
  std::lock_guard lock(mutex_);
  return capturer_ && capturer_->IsScreencast();
}

std::shared_ptr<VideoTrackSourceInterface> VideoTrack::GetSource() const { return source_; }

bool MediaStream::AddTrack(std::shared_ptr<VideoTrackInterface> track) {
  if (!track) return false;
  std::lock_guard lock(mutex_);
  for (const auto& existing : tracks_) {
    if (existing->id() == track->id()) return false;
  }
  tracks_.push_back(std::move(track));
  return true;
}

std::vector<std::shared_ptr<VideoTrackInterface>> MediaStream::GetVideoTracks() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller iterates without the lock and does not see tracks added later.
  return tracks_;
}

}  // namespace deskhelp::rtcengine
