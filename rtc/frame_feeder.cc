#include "rtc/frame_feeder.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "rtc/handover.h"
#include "rtc/video_frame.h"

namespace deskhelp::rtcengine {
namespace {

// GStreamer's default I420 layout: rows padded to 4 bytes.
struct GstVideoInfoLite {
  size_t offset[3];
  int stride[3];
  size_t size;
};

GstVideoInfoLite Layout(int w, int h) {
  GstVideoInfoLite info{};
  info.stride[0] = GST_ROUND_UP_4(w);
  info.stride[1] = info.stride[2] = GST_ROUND_UP_4(GST_ROUND_UP_2(w) / 2);
  info.offset[0] = 0;
  info.offset[1] = static_cast<size_t>(info.stride[0]) * GST_ROUND_UP_2(h);
  info.offset[2] = info.offset[1] + static_cast<size_t>(info.stride[1]) * (GST_ROUND_UP_2(h) / 2);
  info.size = info.offset[2] + static_cast<size_t>(info.stride[2]) * (GST_ROUND_UP_2(h) / 2);
  return info;
}

GstBuffer* CopyToEvenLayout(const I420Buffer& in, int out_w, int out_h) {
  GstVideoInfoLite info = Layout(out_w, out_h);
  GstBuffer* out = gst_buffer_new_allocate(nullptr, info.size, nullptr);
  GstMapInfo map;
  gst_buffer_map(out, &map, GST_MAP_WRITE);
  const uint8_t* planes[3] = {in.DataY(), in.DataU(), in.DataV()};
  const int strides[3] = {in.StrideY(), in.StrideU(), in.StrideV()};
  for (int p = 0; p < 3; ++p) {
    const int src_w = p == 0 ? in.width() : in.ChromaWidth();
    const int src_h = p == 0 ? in.height() : in.ChromaHeight();
    const int dst_w = p == 0 ? out_w : out_w / 2;
    const int dst_h = p == 0 ? out_h : out_h / 2;
    for (int y = 0; y < dst_h; ++y) {
      const uint8_t* src = planes[p] + static_cast<size_t>(std::min(y, src_h - 1)) * strides[p];
      uint8_t* dst = map.data + info.offset[p] + static_cast<size_t>(y) * info.stride[p];
      std::memcpy(dst, src, std::min(src_w, dst_w));
      for (int x = src_w; x < dst_w; ++x) dst[x] = src[src_w - 1];
    }
  }
  gst_buffer_unmap(out, &map);
  return out;
}

}  // namespace

// Sends the last picture again while the screen is still. A receiver
// that gets no picture for 3 s asks for a key frame (Chromium does, every
// 3 s), which costs far more than an unchanged picture: VP8 at 1080p,
// 50-60 ms and some 300 KB against a few ms and bytes. The repeats also
// let the encoder refine the last picture, which a burst of changes left
// coarse: ten in the first second after the last change, then one a
// second. Driven by a periodic entry of GStreamer's system clock, whose
// thread runs OnTick.
class FrameFeeder::Repeater {
 public:
  static std::shared_ptr<Repeater> Start(GstElement* appsrc) {
    auto repeater = std::make_shared<Repeater>();
    repeater->appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
    GstClock* clock = gst_system_clock_obtain();
    repeater->tick_ = gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + kTick, kTick);
    gst_object_unref(clock);
    auto* held = new std::shared_ptr<Repeater>(repeater);
    // Taken back on the clock's thread, or wherever the entry ends.
    HandOver(held);
    gst_clock_id_wait_async(repeater->tick_, &Repeater::OnTick, held, [](gpointer data) {
      TakeOver(data);
      delete static_cast<std::shared_ptr<Repeater>*>(data);
    });
    return repeater;
  }

  // The capture thread sent this picture.
  void Sent(GstBuffer* buffer) {
    std::lock_guard lock(mutex_);
    if (last_) gst_buffer_unref(last_);
    // Only the picture's memory: no timestamps, no metas.
    last_ = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_MEMORY, 0, -1);
    last_sent_ = gst_util_get_timestamp();
    repeats_ = 0;
  }

  // Drops the last picture before the caps change size: no repeat of it
  // follows the new caps.
  void Forget() {
    std::lock_guard lock(mutex_);
    if (last_) gst_buffer_unref(last_);
    last_ = nullptr;
  }

  // No repeat is pushed after this returns, and the clock lets go.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      if (last_) gst_buffer_unref(last_);
      last_ = nullptr;
      if (appsrc_) gst_object_unref(appsrc_);
      appsrc_ = nullptr;
    }
    gst_clock_id_unschedule(tick_);
    gst_clock_id_unref(tick_);
  }

 private:
  static constexpr GstClockTime kTick = 100 * GST_MSECOND;
  static constexpr int kQuickRepeats = 10;

  static gboolean OnTick(GstClock*, GstClockTime, GstClockID, gpointer data) {
    TakeOver(data);
    Repeater& self = **static_cast<std::shared_ptr<Repeater>*>(data);
    // Pushed under the lock (a leaky appsrc does not block), so that a
    // picture of the old size cannot follow new caps (see Forget).
    std::lock_guard lock(self.mutex_);
    if (!self.last_ || !self.appsrc_) return TRUE;
    const GstClockTime still = gst_util_get_timestamp() - self.last_sent_;
    const GstClockTime due =
        self.repeats_ < kQuickRepeats
            ? (self.repeats_ + 1) * kTick
            : kQuickRepeats * kTick + (self.repeats_ - kQuickRepeats + 1) * GST_SECOND;
    if (still < due) return TRUE;
    ++self.repeats_;
    gst_app_src_push_buffer(GST_APP_SRC(self.appsrc_),
                            gst_buffer_copy_region(self.last_, GST_BUFFER_COPY_MEMORY, 0, -1));
    return TRUE;
  }

  std::mutex mutex_;
  GstElement* appsrc_ = nullptr;
  GstBuffer* last_ = nullptr;
  GstClockTime last_sent_ = 0;
  int repeats_ = 0;
  GstClockID tick_ = nullptr;
};

FrameFeeder::FrameFeeder(GstElement* appsrc, int framerate, bool repeat)
    : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))),
      framerate_(framerate),
      repeater_(repeat ? Repeater::Start(appsrc) : nullptr) {}

FrameFeeder::~FrameFeeder() {
  if (repeater_) repeater_->Stop();
  gst_object_unref(appsrc_);
}

void FrameFeeder::SetSize(int w, int h) {
  const int out_w = SentSize(w), out_h = SentSize(h);
  if (out_w == width_ && out_h == height_) return;
  if (repeater_) repeater_->Forget();
  width_ = out_w;
  height_ = out_h;
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                      G_TYPE_INT, out_w, "height", G_TYPE_INT, out_h, "framerate",
                                      GST_TYPE_FRACTION, framerate_, 1, nullptr);
  gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps);
  gst_caps_unref(caps);
}

void FrameFeeder::OnFrame(const VideoFrame& frame) {
  const std::shared_ptr<I420Buffer>& buffer = frame.buffer();
  if (!buffer) return;
  const int w = buffer->width(), h = buffer->height();
  SetSize(w, h);
  const bool stats = FrameStats::Enabled();
  const int64_t start = stats ? FrameStats::NowNs() : 0;
  GstBuffer* out;
  if (w % 2 == 0 && h % 2 == 0) {
    auto* keep = new std::shared_ptr<I420Buffer>(buffer);
    // Released on the streaming thread that drops the buffer last.
    HandOver(keep);
    out =
        gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(buffer->data()),
                                    buffer->size(), 0, buffer->size(), keep, [](gpointer p) {
                                      TakeOver(p);
                                      delete static_cast<std::shared_ptr<I420Buffer>*>(p);
                                    });
  } else {
    out = CopyToEvenLayout(*buffer, width_, height_);
  }
  if (repeater_) repeater_->Sent(out);
  // The push time rides with the buffer, for the time it waits before
  // the encoder takes it.
  if (stats) gst_buffer_add_reference_timestamp_meta(out, PushTimeCaps(), start, 0);
  gst_app_src_push_buffer(GST_APP_SRC(appsrc_), out);
  if (stats) FrameStats::Record(FrameStats::kCopy, FrameStats::NowNs() - start);
}

GstCaps* FrameFeeder::PushTimeCaps() {
  static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-deskhelp-push");
  return caps;
}

}  // namespace deskhelp::rtcengine
