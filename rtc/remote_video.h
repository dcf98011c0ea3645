// Received video: the source of a remote video track, and the decoding
// branch that feeds it from one of webrtcbin's output pads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/peer_connection_interface.h"

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;

namespace deskhelp::rtcengine {

// Hands decoded pictures to its sinks on the media thread that decodes
// them. Sinks get every picture as it comes; max_framerate_fps is not
// applied to received video.
class RemoteVideoSource : public VideoTrackSourceInterface {
 public:
  void AddOrUpdateSink(VideoSinkInterface* sink, int max_framerate_fps) override;
  // After it returns, `sink` gets no more frames. Not from inside OnFrame.
  void RemoveSink(VideoSinkInterface* sink) override;
  bool is_screencast() const override { return false; }

  // Media thread.
  void Deliver(const VideoFrame& frame);
  // After it returns no sink is called again; the peer connection stops its
  // sources when it closes.
  void Stop();

 private:
  // Held while frames are delivered, so RemoveSink and Stop are barriers.
  std::mutex mutex_;
  std::vector<VideoSinkInterface*> sinks_;
  bool stopped_ = false;
};

// Whether an element for decoding `encoding_name` (VP8, H264) is installed.
bool CanDecode(const std::string& encoding_name);

// Links webrtcbin's output `pad` to queue → depayloader → (parser →)
// decoder → converter to I420 → a sink that delivers to `source`, all in
// `bin`, which must be playing. Returns "" once linked, or why not; a
// branch that fails halfway is taken out again. `encoding_name` is the
// pad's RTP encoding name.
std::string LinkVideoDecoder(GstElement* bin, GstPad* pad, const std::string& encoding_name,
                             std::shared_ptr<RemoteVideoSource> source);

// Links `pad` to a sink that drops what arrives: media we do not decode
// must not stall webrtcbin's receiving side.
void LinkDiscard(GstElement* bin, GstPad* pad);

}  // namespace deskhelp::rtcengine
