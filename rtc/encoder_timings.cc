#include "rtc/encoder_timings.h"

#include "rtc/video_frame.h"

namespace deskhelp::rtcengine {

void EncoderTimings::Attach(GstElement* encoder, GstElement* payloader, GstCaps* push_time_caps) {
  auto timings = std::make_shared<EncoderTimings>();
  timings->push_time_caps_ = push_time_caps;
  AddProbe(encoder, "sink", timings, &EncoderTimings::OnEncoderIn);
  AddProbe(encoder, "src", timings, &EncoderTimings::OnEncoderOut);
  AddProbe(payloader, "src", timings, &EncoderTimings::OnPacket);
}

void EncoderTimings::AddProbe(GstElement* element, const char* pad_name,
                              const std::shared_ptr<EncoderTimings>& timings, Handler handler) {
  GstPad* pad = gst_element_get_static_pad(element, pad_name);
  if (!pad) return;
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* probe = static_cast<Probe*>(data);
        const int64_t now = FrameStats::NowNs();
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
          GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
          for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            (probe->timings.get()->*probe->handler)(gst_buffer_list_get(list, i), now);
        } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
          (probe->timings.get()->*probe->handler)(buffer, now);
        }
        return GST_PAD_PROBE_OK;
      },
      new Probe{timings, handler}, [](gpointer data) { delete static_cast<Probe*>(data); });
  gst_object_unref(pad);
}

int64_t EncoderTimings::PushTime(GstBuffer* buffer) const {
  GstReferenceTimestampMeta* meta =
      gst_buffer_get_reference_timestamp_meta(buffer, push_time_caps_);
  return meta ? static_cast<int64_t>(meta->timestamp) : 0;
}

void EncoderTimings::OnEncoderIn(GstBuffer* buffer, int64_t now) {
  FrameStats::Count(FrameStats::kEncoderIn);
  const int64_t pushed = PushTime(buffer);
  if (!pushed) return;
  FrameStats::Record(FrameStats::kQueue, now - pushed);
  std::lock_guard lock(mutex_);
  encoder_in_.Put(pushed, now);
}

void EncoderTimings::OnEncoderOut(GstBuffer* buffer, int64_t now) {
  FrameStats::Count(FrameStats::kSent);
  const int64_t pushed = PushTime(buffer);
  int64_t in = 0;
  {
    std::lock_guard lock(mutex_);
    if (pushed) in = encoder_in_.Find(pushed);
    encoder_out_.Put(GST_BUFFER_PTS(buffer), now);
  }
  if (in) FrameStats::Record(FrameStats::kEncode, now - in);
}

void EncoderTimings::OnPacket(GstBuffer* buffer, int64_t now) {
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  int64_t finished = -1;
  {
    std::lock_guard lock(mutex_);
    if (pts != packet_pts_) {
      if (const int64_t out = encoder_out_.Find(packet_pts_)) finished = last_packet_ns_ - out;
      packet_pts_ = pts;
    }
    last_packet_ns_ = now;
  }
  if (finished >= 0) FrameStats::Record(FrameStats::kPay, finished);
}

}  // namespace deskhelp::rtcengine
