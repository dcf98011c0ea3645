// Key frame requests from the receiver turned into a fresh picture.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>

#include "rtc/peer_connection_interface.h"

namespace deskhelp::rtcengine {

// The receiver's key frame requests reach the encoder as upstream events,
// and an encoder can only answer one with a new input. A still screen sends
// none, so the video source is asked for a frame. Shared by the encoder's
// pad probe (a streaming thread) and the connection, which detaches the
// source before it lets it go.
class RefreshLink {
 public:
  explicit RefreshLink(VideoTrackSourceInterface* source) : source_(source) {}

  static void Attach(GstElement* encoder, const std::shared_ptr<RefreshLink>& link);

  void Detach();

 private:
  static GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data);

  std::mutex mutex_;
  VideoTrackSourceInterface* source_;  // null once detached
};

}  // namespace deskhelp::rtcengine
