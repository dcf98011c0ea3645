// The decoding branch on its own, fed by an encoder of the test's.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <string>

#include "rtc/remote_video.h"
#include "rtc/tests/receive_peers.h"

namespace deskhelp::rtcengine {
namespace {

// ---- the decoding branch on its own ------------------------------------------------------

// Encodes pictures of the test's own through appsrc → encoder → payloader,
// and decodes them through the engine's branch into a RemoteVideoSource.
class DecodingBranchTest : public ::testing::Test {
 protected:
  // Left half of the luma plane dark, right half bright; the chroma planes
  // differ from each other and from luma.
  static constexpr uint8_t kLeftY = 50, kRightY = 200, kU = 90, kV = 170;

  void SetUp() override { gst_init(nullptr, nullptr); }
  void TearDown() override {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }

  // Builds the sending part and links the branch to it; "" or what failed.
  std::string Start(const std::string& codec, int width, int height) {
    width_ = width;
    height_ = height;
    const bool vp8 = codec == "VP8";
    const std::string description =
        "appsrc name=src format=time caps=video/x-raw,format=I420,width=" + std::to_string(width) +
        ",height=" + std::to_string(height) + ",framerate=30/1 ! " +
        (vp8 ? "vp8enc deadline=1 lag-in-frames=0 ! rtpvp8pay name=pay"
             : "x264enc tune=zerolatency speed-preset=ultrafast ! "
               "video/x-h264,profile=constrained-baseline,stream-format=byte-stream,"
               "alignment=au ! rtph264pay name=pay");
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (!pipeline_) {
      std::string text = error ? error->message : "unknown";
      g_clear_error(&error);
      return text;
    }
    g_clear_error(&error);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return "the sending part does not start";
    GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline_), "pay");
    GstPad* pad = gst_element_get_static_pad(pay, "src");
    std::string failed = LinkVideoDecoder(pipeline_, pad, codec, source_);
    gst_object_unref(pad);
    gst_object_unref(pay);
    return failed;
  }

  void Push(int frames) {
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, width_, height_);
    for (int i = 0; i < frames; ++i, ++pushed_) {
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, info.size, nullptr);
      GstVideoFrame frame;
      gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE);
      for (int y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, 0); ++y) {
        auto* row = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                    y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        for (int x = 0; x < width_; ++x) row[x] = x < width_ / 2 ? kLeftY : kRightY;
      }
      for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p); ++y) {
          std::memset(static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p)) +
                          y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p),
                      p == 1 ? kU : kV, GST_VIDEO_FRAME_COMP_WIDTH(&frame, p));
        }
      }
      gst_video_frame_unmap(&frame);
      GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(pushed_, GST_SECOND, 30);
      GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, 30);
      gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    gst_object_unref(src);
  }

  // Ends the stream and waits until the branch has handled all of it.
  bool Finish() {
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    gst_object_unref(src);
    GstBus* bus = gst_element_get_bus(pipeline_);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool eos = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    return eos;
  }

  std::shared_ptr<RemoteVideoSource> source_ = std::make_shared<RemoteVideoSource>();
  GstElement* pipeline_ = nullptr;
  int width_ = 0, height_ = 0;
  int pushed_ = 0;
};

// The picture arrives in I420 at its size, each plane in its place, also
// at an odd size and a width whose rows GStreamer pads. A removed sink gets
// nothing more, and a stopped source calls no sink.
TEST_F(DecodingBranchTest, DeliversThePictureAndHonoursRemoveAndStop) {
  const struct Case {
    const char* codec;
    int width, height;
  } cases[] = {{"VP8", 321, 241}, {"H264", 322, 182}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    TearDown();
    pipeline_ = nullptr;
    pushed_ = 0;
    source_ = std::make_shared<RemoteVideoSource>();
    ASSERT_TRUE(CanDecode(c.codec));
    FrameSink kept, removed;
    source_->AddOrUpdateSink(&kept, 0);
    source_->AddOrUpdateSink(&removed, 0);
    source_->AddOrUpdateSink(&removed, 30);  // an update, not a second entry
    ASSERT_EQ(Start(c.codec, c.width, c.height), "");

    Push(5);
    ASSERT_TRUE(kept.WaitFor(5)) << kept.count();
    ASSERT_TRUE(removed.WaitFor(5)) << removed.count();
    EXPECT_EQ(removed.count(), 5);
    source_->RemoveSink(&removed);
    Push(5);
    ASSERT_TRUE(kept.WaitFor(10)) << kept.count();
    source_->Stop();
    Push(5);
    ASSERT_TRUE(Finish());
    EXPECT_EQ(kept.count(), 10);
    EXPECT_EQ(removed.count(), 5);
    EXPECT_EQ(kept.Sizes(), std::to_string(c.width) + "x" + std::to_string(c.height) + ":10 ");

    auto picture = kept.last();
    ASSERT_TRUE(picture);
    const int w = picture->width(), h = picture->height();
    const int cw = picture->ChromaWidth(), ch = picture->ChromaHeight();
    const auto y_at = [&](int x, int y) { return picture->DataY()[y * picture->StrideY() + x]; };
    const auto u_at = [&](int x, int y) { return picture->DataU()[y * picture->StrideU() + x]; };
    const auto v_at = [&](int x, int y) { return picture->DataV()[y * picture->StrideV() + x]; };
    for (int y : {0, h / 2, h - 1}) {
      EXPECT_NEAR(y_at(w / 4, y), kLeftY, 12) << "row " << y;
      EXPECT_NEAR(y_at(3 * w / 4, y), kRightY, 12) << "row " << y;
      EXPECT_NEAR(y_at(w - 1, y), kRightY, 12) << "row " << y;
    }
    for (int y : {0, ch / 2, ch - 1}) {
      for (int x : {0, cw / 2, cw - 1}) {
        EXPECT_NEAR(u_at(x, y), kU, 12) << x << "," << y;
        EXPECT_NEAR(v_at(x, y), kV, 12) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace deskhelp::rtcengine
