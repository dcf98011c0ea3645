#include "rtc/key_frame_refresh.h"

#include <gst/video/video.h>

namespace deskhelp::rtcengine {

void RefreshLink::Attach(GstElement* encoder, const std::shared_ptr<RefreshLink>& link) {
  GstPad* pad = gst_element_get_static_pad(encoder, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &RefreshLink::OnUpstreamEvent,
                    new std::shared_ptr<RefreshLink>(link),
                    [](gpointer data) { delete static_cast<std::shared_ptr<RefreshLink>*>(data); });
  gst_object_unref(pad);
}

void RefreshLink::Detach() {
  std::lock_guard lock(mutex_);
  source_ = nullptr;
}

GstPadProbeReturn RefreshLink::OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) {
    RefreshLink& link = **static_cast<std::shared_ptr<RefreshLink>*>(data);
    std::lock_guard lock(link.mutex_);
    if (link.source_) link.source_->RequestRefreshFrame();
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace deskhelp::rtcengine
