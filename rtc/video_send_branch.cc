#include "rtc/video_send_branch.h"

#include <gst/webrtc/webrtc.h>

#include "base/logging.h"
#include "rtc/encoder_timings.h"
#include "rtc/frame_feeder.h"
#include "rtc/key_frame_refresh.h"
#include "rtc/screen_vp8_encoder.h"
#include "rtc/video_encoders.h"
#include "rtc/video_frame.h"

namespace deskhelp::rtcengine {
namespace {

struct BranchElements {
  GstElement* appsrc = nullptr;
  GstElement* queue = nullptr;
  GstElement* encoder = nullptr;
  GstElement* filter = nullptr;
  GstElement* payloader = nullptr;
};

GstElement* MakePayloader(const VideoCodec& codec) {
  GstElement* payloader = nullptr;
  if (codec.kind == VideoCodec::kH264) {
    payloader = gst_element_factory_make("rtph264pay", nullptr);
    // The stream carries SPS and PPS in front of every IDR picture
    // (EncodedCaps): the payloader must not add its own, in front of each
    // slice, which OpenH264 drops pictures for.
    g_object_set(payloader, "config-interval", 0, nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
  } else {
    payloader = gst_element_factory_make("rtpvp8pay", nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader), "picture-id-mode", "15-bit");
  }
  return payloader;
}

// The branch's elements, floating and set up for `codec`. Returns why they
// cannot all be made, or "".
std::string MakeElements(const VideoCodec& codec, VideoEncoderKind kind, BranchElements* out) {
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  GstElement* encoder = MakeVideoEncoder(kind);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (filter) {
    GstCaps* caps = gst_caps_from_string(EncodedCaps(kind));
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }
  GstElement* payloader = MakePayloader(codec);
  if (!appsrc || !queue || !encoder || !filter || !payloader) {
    for (GstElement* e : {appsrc, queue, encoder, filter, payloader}) {
      if (e) gst_object_unref(e);
    }
    const std::string reason =
        std::string("the video branch cannot be made") +
        (encoder ? "" : std::string(": no ") + VideoEncoderFactoryName(kind));
    DH_LOG(ERROR) << "Media engine: " << reason;
    return reason;
  }
  g_object_set(appsrc, "is-live", TRUE, "do-timestamp", TRUE, "max-buffers", G_GUINT64_CONSTANT(2),
               nullptr);
  gst_util_set_object_arg(G_OBJECT(appsrc), "format", "time");
  gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
  // An encoder slower than the screen drops stale frames instead of
  // falling behind.
  g_object_set(queue, "max-size-buffers", 1, "max-size-bytes", 0, "max-size-time",
               G_GUINT64_CONSTANT(0), nullptr);
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  g_object_set(payloader, "pt", codec.payload_type, nullptr);
  *out = {appsrc, queue, encoder, filter, payloader};
  return "";
}

// Adds the elements to the pipeline and links them into a send-only
// transceiver of webrtcbin that prefers `codec`. Returns why not, or "";
// what failed halfway is taken out again.
std::string LinkIntoWebrtc(GstElement* pipeline, GstElement* webrtc, int mline,
                           const VideoCodec& codec, const BranchElements& elements) {
  GstElement* const appsrc = elements.appsrc;
  GstElement* const queue = elements.queue;
  GstElement* const encoder = elements.encoder;
  GstElement* const filter = elements.filter;
  GstElement* const payloader = elements.payloader;
  gst_bin_add_many(GST_BIN(pipeline), appsrc, queue, encoder, filter, payloader, nullptr);
  GstElement* const branch[] = {appsrc, queue, encoder, filter, payloader};
  auto fail = [&](std::string reason, GstPad* sink) {
    DH_LOG(ERROR) << "Media engine: " << reason;
    if (sink) {
      gst_element_release_request_pad(webrtc, sink);
      gst_object_unref(sink);
    }
    for (GstElement* e : branch) {
      gst_element_set_state(e, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipeline), e);
    }
    return reason;
  };
  if (!gst_element_link_many(appsrc, queue, encoder, filter, payloader, nullptr)) {
    return fail("the video branch cannot be linked", nullptr);
  }
  const std::string pad_name = mline >= 0 ? "sink_" + std::to_string(mline) : "sink_%u";
  GstPad* sink = gst_element_request_pad_simple(webrtc, pad_name.c_str());
  if (!sink) return fail("webrtcbin gave no video pad " + pad_name, nullptr);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    GstCaps* preferences = CodecPreferences(codec);
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", preferences, nullptr);
    gst_caps_unref(preferences);
    gst_object_unref(transceiver);
  }
  GstPad* src = gst_element_get_static_pad(payloader, "src");
  const GstPadLinkReturn linked = gst_pad_link(src, sink);
  gst_object_unref(src);
  if (linked != GST_PAD_LINK_OK) {
    return fail(std::string("the video branch cannot be linked to webrtcbin: ") +
                    gst_pad_link_get_name(linked),
                sink);
  }
  gst_object_unref(sink);
  for (GstElement* e : {payloader, filter, encoder, queue, appsrc})
    gst_element_sync_state_with_parent(e);
  return "";
}

}  // namespace

std::unique_ptr<VideoSendBranch> VideoSendBranch::Create(
    GstElement* pipeline, GstElement* webrtc, int mline, const VideoCodec& codec,
    std::shared_ptr<VideoTrackSourceInterface> source, bool repeat_still_pictures,
    std::string* error) {
  // A VP8 encoder readied for this session would sit unused until its
  // end, holding tens of megabytes at 1080p. Destroying it takes 10 ms:
  // not on the way to the answer.
  if (codec.kind == VideoCodec::kH264) DropPreparedScreenVp8EncoderSoon();
  const VideoEncoderKind kind =
      codec.kind == VideoCodec::kH264 ? VideoEncoderKind::kH264 : VideoEncoderKind::kVp8;
  BranchElements elements;
  *error = MakeElements(codec, kind, &elements);
  if (error->empty()) *error = LinkIntoWebrtc(pipeline, webrtc, mline, codec, elements);
  if (!error->empty()) return nullptr;
  return std::unique_ptr<VideoSendBranch>(
      new VideoSendBranch(elements.appsrc, elements.encoder, elements.payloader, codec,
                          std::move(source), repeat_still_pictures));
}

VideoSendBranch::VideoSendBranch(GstElement* appsrc, GstElement* encoder, GstElement* payloader,
                                 const VideoCodec& codec,
                                 std::shared_ptr<VideoTrackSourceInterface> source,
                                 bool repeat_still_pictures) {
  if (FrameStats::Enabled())
    EncoderTimings::Attach(encoder, payloader, FrameFeeder::PushTimeCaps());
  // x264 given a variable rate holds each picture until the next one
  // arrives (it waits to learn the picture's duration), so a lone change
  // on a still screen would wait for the next one. A nominal rate, the
  // most the source sends, lets it out at once; VP8 has no such wait.
  feeder_ = std::make_unique<FrameFeeder>(appsrc, codec.kind == VideoCodec::kH264 ? 60 : 0,
                                          repeat_still_pictures);
  if (int w = 0, h = 0; source->GetFrameSizeHint(&w, &h) && w > 0 && h > 0) feeder_->SetSize(w, h);
  refresh_link_ = std::make_shared<RefreshLink>(source.get());
  RefreshLink::Attach(encoder, refresh_link_);
  source_ = std::move(source);
  source_->AddOrUpdateSink(feeder_.get(), 60);
  DH_LOG(INFO) << "Video: " << (codec.kind == VideoCodec::kH264 ? "H264" : "VP8")
               << " payload type " << codec.payload_type;
}

VideoSendBranch::~VideoSendBranch() {
  refresh_link_->Detach();
  // After this no capture thread touches the branch.
  source_->RemoveSink(feeder_.get());
  source_.reset();
  feeder_.reset();
}

}  // namespace deskhelp::rtcengine
