// The engine's own media objects behind the public interfaces.
#pragma once

#include <mutex>
#include <vector>

#include "rtc/peer_connection_interface.h"

namespace deskhelp::rtcengine {

// Implements the public source, track and stream interfaces. A stream holds tracks and a track
// holds its source by shared pointer, while the source owns the capturer outright, so capture can
// last as long as somebody keeps the source. The source and the stream guard their changing state
// with a mutex of their own; the track has none because its fields are const.
class VideoSource : public VideoTrackSourceInterface {
 public:
  explicit VideoSource(std::unique_ptr<VideoCapturer> capturer);
  ~VideoSource() override;
  void AddOrUpdateSink(VideoSinkInterface* sink, int max_framerate_fps) override;
  void RemoveSink(VideoSinkInterface* sink) override;
  bool is_screencast() const override;
  void RequestRefreshFrame() override;
  bool GetFrameSizeHint(int* width, int* height) const override;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<VideoCapturer> capturer_;
  // Not owned. A sink has to be removed before it is destroyed, since the destructor still passes
  // each pointer left here to the capturer.
  std::vector<VideoSinkInterface*> sinks_;
};

class VideoTrack : public VideoTrackInterface {
 public:
  VideoTrack(std::string id, std::shared_ptr<VideoTrackSourceInterface> source)
      : id_(std::move(id)), source_(std::move(source)) {}
  std::string id() const override { return id_; }
  std::shared_ptr<VideoTrackSourceInterface> GetSource() const override;

 private:
  const std::string id_;
  const std::shared_ptr<VideoTrackSourceInterface> source_;
};

class MediaStream : public MediaStreamInterface {
 public:
  explicit MediaStream(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  bool AddTrack(std::shared_ptr<VideoTrackInterface> track) override;
  std::vector<std::shared_ptr<VideoTrackInterface>> GetVideoTracks() const override;

 private:
  const std::string id_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<VideoTrackInterface>> tracks_;
};

}  // namespace deskhelp::rtcengine
