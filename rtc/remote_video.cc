// Received video, from webrtcbin's output pad to the sinks of a remote track.
#include "rtc/remote_video.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/logging.h"
#include "rtc/handover.h"

namespace deskhelp::rtcengine {

void RemoteVideoSource::AddOrUpdateSink(VideoSinkInterface* sink, int max_framerate_fps) {
  (void)max_framerate_fps;
  if (!sink) return;
  std::lock_guard lock(mutex_);
  // A sink added twice is kept once, so it gets each frame once.
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void RemoteVideoSource::RemoveSink(VideoSinkInterface* sink) {
  std::lock_guard lock(mutex_);
  std::erase(sinks_, sink);
}

void RemoteVideoSource::Deliver(const VideoFrame& frame) {
  std::lock_guard lock(mutex_);
  // Tested under the lock that Stop takes, so Stop waits for a delivery in progress. The flag is
  // never cleared: a stopped source stays stopped, though sinks can still be added and removed.
  if (stopped_) return;
  for (VideoSinkInterface* sink : sinks_) sink->OnFrame(frame);
}

void RemoteVideoSource::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

namespace {

// H.264 decoders in the order we prefer them: libav's takes every profile,
// OpenH264 the constrained baseline that browsers and this engine send.
constexpr const char* kH264Decoders[] = {"avdec_h264", "openh264dec"};

bool HasElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return false;
  // The lookup returned a reference of our own; only the factory's existence matters here.
  gst_object_unref(factory);
  return true;
}

const char* H264Decoder() {
  for (const char* name : kH264Decoders) {
    if (HasElement(name)) return name;
  }
  return nullptr;
}

// The appsink's companion: turns each decoded picture into a frame for the
// source. Runs on the branch's one streaming thread.
struct DecodedFrames {
  explicit DecodedFrames(std::shared_ptr<RemoteVideoSource> s) : source(std::move(s)) {}
  const std::shared_ptr<RemoteVideoSource> source;
  I420BufferPool pool;
  // Shared with the depayloader's probe, on the branch's other streaming
  // thread.
  const std::shared_ptr<std::atomic<bool>> decoded_one = std::make_shared<std::atomic<bool>>();
};

// A stream that starts without its key frame (packets sent before this
// end's keys were ready are dropped unseen, so the depayloader sees no loss
// to ask about) would decode nothing until the sender's next periodic key
// frame, thousands of pictures away. Until the first picture comes out, each
// packet that arrives a second or more after the last request asks the
// sender for a key frame again.
class FirstPictureRequest {
 public:
  static void Attach(GstPad* depayloader_sink, std::shared_ptr<std::atomic<bool>> decoded_one) {
    gst_pad_add_probe(depayloader_sink, GST_PAD_PROBE_TYPE_BUFFER, &OnBuffer,
                      new FirstPictureRequest(std::move(decoded_one)),
                      [](gpointer data) { delete static_cast<FirstPictureRequest*>(data); });
  }

 private:
  explicit FirstPictureRequest(std::shared_ptr<std::atomic<bool>> decoded_one)
      : decoded_one_(std::move(decoded_one)) {}

  static GstPadProbeReturn OnBuffer(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<FirstPictureRequest*>(data);
    if (self->decoded_one_->load(std::memory_order_relaxed)) return GST_PAD_PROBE_REMOVE;
    const gint64 now = g_get_monotonic_time();
    if (self->last_request_us_ == 0 || now - self->last_request_us_ >= G_USEC_PER_SEC) {
      self->last_request_us_ = now;
      gst_pad_push_event(pad,
                         gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    }
    return GST_PAD_PROBE_OK;
  }

  const std::shared_ptr<std::atomic<bool>> decoded_one_;
  gint64 last_request_us_ = 0;  // the pad's streaming thread only
};

std::shared_ptr<I420Buffer> CopyToI420(const GstVideoFrame& frame, I420BufferPool& pool) {
  const int width = GST_VIDEO_FRAME_WIDTH(&frame);
  const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
  std::shared_ptr<I420Buffer> out = pool.Get(width, height);
  if (!out) return nullptr;
  uint8_t* const planes[3] = {out->MutableDataY(), out->MutableDataU(), out->MutableDataV()};
  const int strides[3] = {out->StrideY(), out->StrideU(), out->StrideV()};
  for (int p = 0; p < 3; ++p) {
    const auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    const int src_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    // An I420 sample is one byte, so a plane's width is its row length. Taking the smaller of both
    // sides' sizes keeps the copy inside both buffers.
    const int row_bytes =
        std::min(GST_VIDEO_FRAME_COMP_WIDTH(&frame, p), p == 0 ? width : out->ChromaWidth());
    const int rows =
        std::min(GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p), p == 0 ? height : out->ChromaHeight());
    // Rows are copied one at a time because the two strides may differ; padding at the row ends is
    // left out.
    for (int y = 0; y < rows; ++y) {
      std::memcpy(planes[p] + static_cast<size_t>(y) * strides[p],
                  src + static_cast<size_t>(y) * src_stride, row_bytes);
    }
  }
  return out;
}

GstFlowReturn OnNewSample(GstAppSink* appsink, gpointer data) {
  TakeOver(data);
  auto* decoded = static_cast<DecodedFrames*>(data);
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (!sample) return GST_FLOW_OK;
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoInfo info;
  GstVideoFrame frame;
  if (caps && buffer && gst_video_info_from_caps(&info, caps) &&
      gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
    std::shared_ptr<I420Buffer> picture = CopyToI420(frame, decoded->pool);
    gst_video_frame_unmap(&frame);
    // Local receive time, on the clock the capture sources use.
    if (picture) {
      decoded->decoded_one->store(true, std::memory_order_relaxed);
      decoded->source->Deliver(VideoFrame(std::move(picture), g_get_monotonic_time()));
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Adds `element` to the running `bin` and links `pad` to its sink pad.
bool AddAndLink(GstElement* bin, GstPad* pad, GstElement* element) {
  // The bin takes ownership of the element, which stays there even when linking fails.
  gst_bin_add(GST_BIN(bin), element);
  gst_element_sync_state_with_parent(element);
  GstPad* sink = gst_element_get_static_pad(element, "sink");
  const bool linked = sink && gst_pad_link(pad, sink) == GST_PAD_LINK_OK;
  if (sink) gst_object_unref(sink);
  return linked;
}

}  // namespace

bool CanDecode(const std::string& encoding_name) {
  if (encoding_name == "VP8") return HasElement("rtpvp8depay") && HasElement("vp8dec");
  if (encoding_name == "H264") {
    // Only the codec's own elements are checked. LinkVideoDecoder can still fail if a shared one,
    // such as videoconvert, is absent.
    return HasElement("rtph264depay") && HasElement("h264parse") && H264Decoder();
  }
  return false;
}

std::string LinkVideoDecoder(GstElement* bin, GstPad* pad, const std::string& encoding_name,
                             std::shared_ptr<RemoteVideoSource> source) {
  std::vector<const char*> names;
  if (encoding_name == "VP8") {
    names = {"queue", "rtpvp8depay", "vp8dec"};
  } else if (encoding_name == "H264") {
    const char* decoder = H264Decoder();
    if (!decoder) return "no H.264 decoder (avdec_h264 or openh264dec) is installed";
    names = {"queue", "rtph264depay", "h264parse", decoder};
  } else {
    return "cannot decode " + (encoding_name.empty() ? std::string("(no codec)") : encoding_name);
  }
  names.push_back("videoconvert");
  names.push_back("appsink");

  std::vector<GstElement*> branch;
  std::string missing;
  for (const char* name : names) {
    GstElement* element = gst_element_factory_make(name, nullptr);
    if (!element) {
      missing += missing.empty() ? name : std::string(", ") + name;
      continue;
    }
    branch.push_back(element);
  }
  if (!missing.empty()) {
    for (GstElement* e : branch) gst_object_unref(e);
    return "the decoding branch cannot be made: no " + missing;
  }

  // After a loss, skip to the next keyframe and ask the sender for one,
  // instead of decoding pictures that refer to what never came.
  g_object_set(branch[1], "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
  GstElement* const appsink = branch.back();
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
  // Joined to a running pipeline: no preroll to wait for, and pictures go
  // out as soon as they are decoded.
  g_object_set(appsink, "caps", caps, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE,
               "max-buffers", 2u, "drop", TRUE, nullptr);
  gst_caps_unref(caps);
  auto* decoded = new DecodedFrames(std::move(source));
  HandOver(decoded);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &OnNewSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, decoded, [](gpointer data) {
    TakeOver(data);
    delete static_cast<DecodedFrames*>(data);
  });

  GstPad* depayloader_sink = gst_element_get_static_pad(branch[1], "sink");
  FirstPictureRequest::Attach(depayloader_sink, decoded->decoded_one);
  gst_object_unref(depayloader_sink);

  for (GstElement* e : branch) gst_bin_add(GST_BIN(bin), e);
  auto take_out = [&](std::string reason) {
    for (GstElement* e : branch) {
      gst_element_set_state(e, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(bin), e);
    }
    return reason;
  };
  for (size_t i = 0; i + 1 < branch.size(); ++i) {
    if (!gst_element_link(branch[i], branch[i + 1])) {
      return take_out(std::string("the decoding branch cannot be linked at ") +
                      GST_OBJECT_NAME(branch[i + 1]));
    }
  }
  // Downstream first, so nothing upstream pushes into an element not yet
  // running.
  for (auto it = branch.rbegin(); it != branch.rend(); ++it)
    gst_element_sync_state_with_parent(*it);
  GstPad* sink = gst_element_get_static_pad(branch.front(), "sink");
  const GstPadLinkReturn linked = gst_pad_link(pad, sink);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK) {
    return take_out(std::string("the decoding branch cannot be linked to webrtcbin: ") +
                    gst_pad_link_get_name(linked));
  }
  DH_LOG(INFO) << "Received video: " << encoding_name << " through " << names[names.size() - 3];
  return "";
}

void LinkDiscard(GstElement* bin, GstPad* pad) {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!sink) return;
  // Without clock sync or preroll, the sink discards data on arrival and does not hold up the
  // running pipeline's state.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  if (!AddAndLink(bin, pad, sink)) DH_LOG(WARNING) << "Media engine: received media left unlinked";
}

}  // namespace deskhelp::rtcengine
