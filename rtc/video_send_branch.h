// The branch that sends the screen: appsrc → queue → encoder → capsfilter →
// payloader, linked into a send-only video transceiver of webrtcbin, and fed
// by the session's video source. Network thread.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

#include "rtc/peer_connection_interface.h"
#include "rtc/sdp_codecs.h"

namespace deskhelp::rtcengine {

class FrameFeeder;
class RefreshLink;

class VideoSendBranch {
 public:
  // Builds the branch in `pipeline` for `codec`; `mline` names the offer's
  // video line, -1 for a new one. Returns it once in place and fed by
  // `source`; or null, with `error` saying why, and a branch that failed
  // halfway taken out again.
  static std::unique_ptr<VideoSendBranch> Create(GstElement* pipeline, GstElement* webrtc,
                                                 int mline, const VideoCodec& codec,
                                                 std::shared_ptr<VideoTrackSourceInterface> source,
                                                 bool repeat_still_pictures, std::string* error);

  // After this no capture thread touches the branch, and the receiver's key
  // frame requests no longer reach the source.
  ~VideoSendBranch();

  VideoSendBranch(const VideoSendBranch&) = delete;
  VideoSendBranch& operator=(const VideoSendBranch&) = delete;

 private:
  // Starts feeding the linked branch from `source`.
  VideoSendBranch(GstElement* appsrc, GstElement* encoder, GstElement* payloader,
                  const VideoCodec& codec, std::shared_ptr<VideoTrackSourceInterface> source,
                  bool repeat_still_pictures);

  std::unique_ptr<FrameFeeder> feeder_;
  std::shared_ptr<RefreshLink> refresh_link_;
  std::shared_ptr<VideoTrackSourceInterface> source_;
};

}  // namespace deskhelp::rtcengine
