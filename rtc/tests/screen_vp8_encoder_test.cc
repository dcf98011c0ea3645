#include "rtc/screen_vp8_encoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace deskhelp::rtcengine {
namespace {

// A picture in GStreamer's I420 layout, for both ChangedBlocks and appsrc.
struct Picture {
  int width, height;
  GstVideoInfo info;
  std::vector<uint8_t> bytes;

  Picture(int w, int h) : width(w), height(h) {
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, w, h);
    bytes.assign(GST_VIDEO_INFO_SIZE(&info), 0);
  }
  uint8_t* Plane(int p) { return bytes.data() + GST_VIDEO_INFO_PLANE_OFFSET(&info, p); }
  int Stride(int p) const { return GST_VIDEO_INFO_PLANE_STRIDE(&info, p); }
  uint8_t& At(int p, int x, int y) { return Plane(p)[static_cast<size_t>(y) * Stride(p) + x]; }
  PictureView View() {
    PictureView view{};
    for (int p = 0; p < 3; ++p) {
      view.data[p] = Plane(p);
      view.stride[p] = Stride(p);
    }
    view.width = width;
    view.height = height;
    return view;
  }
  // A desktop-like texture that libvpx cannot predict from nothing.
  void Texture(int seed) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        At(0, x, y) = static_cast<uint8_t>(((x / 3) ^ (y / 5)) * 37 + seed);
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < (height + 1) / 2; ++y)
        for (int x = 0; x < (width + 1) / 2; ++x)
          At(p, x, y) = static_cast<uint8_t>(100 + p * 20 + ((x + y + seed) & 15));
  }
  void Square(int x0, int y0, int size, uint8_t luma) {
    for (int y = y0; y < y0 + size; ++y)
      for (int x = x0; x < x0 + size; ++x) At(0, x, y) = static_cast<uint8_t>(luma + (x ^ y));
  }
};

std::vector<int> ActiveIndices(const ChangedBlocks& blocks) {
  std::vector<int> active;
  for (size_t i = 0; i < blocks.map().size(); ++i)
    if (blocks.map()[i]) active.push_back(static_cast<int>(i));
  return active;
}

TEST(ChangedBlocksTest, OneChangedSampleMarksItsBlockInAnyPlane) {
  // 50x34: 4x3 blocks, the last column and row only partly inside.
  const struct Case {
    const char* name;
    int plane, x, y;
    int block;  // row * 4 + col
  } cases[] = {
      {"luma, first block", 0, 0, 0, 0},
      {"luma, last sample of the picture", 0, 49, 33, 11},
      {"luma, first row of the second block", 0, 16, 15, 1},
      {"U, last sample", 1, 24, 16, 11},
      {"V, last sample of the first block", 2, 7, 7, 0},
      {"V, first sample of the second row", 2, 0, 8, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture before(50, 34), after(50, 34);
    before.Texture(0);
    after.Texture(0);
    ChangedBlocks blocks;
    PictureView view = before.View();
    blocks.Update(view, nullptr);
    EXPECT_EQ(blocks.active_count(), 12);
    // Unchanged pictures let every block age out of the map.
    for (int i = 0; i < ChangedBlocks::kRefinePictures; ++i) blocks.Update(view, &view);
    ASSERT_EQ(blocks.active_count(), 0);
    after.At(c.plane, c.x, c.y) ^= 1;
    const PictureView now = after.View();
    blocks.Update(now, &view);
    EXPECT_EQ(ActiveIndices(blocks), std::vector<int>{c.block});
  }
}

TEST(ChangedBlocksTest, ChangedBlockStaysForTheRefinementThenLeaves) {
  Picture a(64, 64), b(64, 64);
  a.Texture(0);
  b.Texture(0);
  b.Square(20, 20, 4, 9);  // block (1, 1)
  const PictureView va = a.View(), vb = b.View();
  ChangedBlocks blocks;
  blocks.Update(va, nullptr);
  for (int i = 0; i < ChangedBlocks::kRefinePictures; ++i) blocks.Update(va, &va);
  blocks.Update(vb, &va);
  // Active in the picture that changed and the next kRefinePictures - 1.
  for (int i = 0; i < ChangedBlocks::kRefinePictures; ++i) {
    EXPECT_EQ(ActiveIndices(blocks), std::vector<int>{5}) << "picture " << i;
    blocks.Update(vb, &vb);
  }
  EXPECT_EQ(blocks.active_count(), 0);

  // A new size starts over: every block changed.
  Picture c(80, 64);
  const PictureView vc = c.View();
  blocks.Update(vc, &vb);
  EXPECT_EQ(blocks.active_count(), 20);
  blocks.MarkAllChanged();
  EXPECT_EQ(blocks.active_count(), 20);
}

// appsrc → the encoder → vp8dec → appsink, one picture at a time.
class ScreenVp8EncoderTest : public ::testing::Test {
 protected:
  ScreenVp8EncoderTest(int width = 320, int height = 240) : kWidth(width), kHeight(height) {}

  void SetUp() override {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(RegisterScreenVp8Encoder());
    const std::string description = std::string("appsrc name=in format=time ! ") +
                                    kScreenVp8Encoder +
                                    " name=enc ! vp8dec ! appsink name=out sync=false";
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    ASSERT_TRUE(pipeline_) << (error ? error->message : "");
    in_ = gst_bin_get_by_name(GST_BIN(pipeline_), "in");
    encoder_ = gst_bin_get_by_name(GST_BIN(pipeline_), "enc");
    out_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    SetSize(kWidth, kHeight);
    // Whether each encoded picture is a key frame, in order.
    GstPad* pad = gst_element_get_static_pad(encoder_, "src");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* self = static_cast<ScreenVp8EncoderTest*>(data);
          std::lock_guard lock(self->mutex_);
          self->keys_.push_back(
              !GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT));
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(pad);
    ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }

  void TearDown() override {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(in_);
    gst_object_unref(encoder_);
    gst_object_unref(out_);
    gst_object_unref(pipeline_);
  }

  // Encodes and decodes one picture; returns the luma PSNR of the decoded
  // picture against it, within [x0, x1) x [y0, y1) (all by default).
  double RoundTrip(Picture& picture, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) {
    if (x1 < 0) x1 = kWidth;
    if (y1 < 0) y1 = kHeight;
    GstBuffer* buffer = gst_buffer_new_memdup(picture.bytes.data(), picture.bytes.size());
    GST_BUFFER_PTS(buffer) = next_pts_;
    next_pts_ += interval_;
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(in_), buffer), GST_FLOW_OK);
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out_), 10 * GST_SECOND);
    if (!sample) {
      ADD_FAILURE() << "no decoded picture";
      return 0;
    }
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
    GstVideoFrame decoded;
    gst_video_frame_map(&decoded, &info, gst_sample_get_buffer(sample), GST_MAP_READ);
    double squared = 0;
    for (int y = y0; y < y1; ++y) {
      const uint8_t* row = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&decoded, 0)) +
                           static_cast<size_t>(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&decoded, 0);
      for (int x = x0; x < x1; ++x) {
        const double d = static_cast<double>(row[x]) - picture.At(0, x, y);
        squared += d * d;
      }
    }
    gst_video_frame_unmap(&decoded);
    gst_sample_unref(sample);
    const double mse = squared / ((x1 - x0) * (y1 - y0));
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  }

  // Pictures from here on have this size.
  void SetSize(int width, int height) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                        G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                        "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(in_), caps);
    gst_caps_unref(caps);
  }

  guint ActiveBlocks() {
    guint active = 0;
    g_object_get(encoder_, "active-blocks", &active, nullptr);
    return active;
  }

  void RequestKeyFrame() {
    GstPad* pad = gst_element_get_static_pad(encoder_, "src");
    EXPECT_TRUE(gst_pad_send_event(
        pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0)));
    gst_object_unref(pad);
  }

  std::vector<bool> Keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }

  const int kWidth, kHeight;
  GstElement* pipeline_ = nullptr;
  GstElement* in_ = nullptr;
  GstElement* encoder_ = nullptr;
  GstElement* out_ = nullptr;
  GstClockTime next_pts_ = 0;
  GstClockTime interval_ = GST_SECOND / 30;
  std::mutex mutex_;
  std::vector<bool> keys_;
};

// The map must never leave a changed block out: every decoded picture
// matches its source, also where something changed pictures ago and
// where a change was undone.
TEST_F(ScreenVp8EncoderTest, OnlyChangedBlocksAreEncodedAndEveryPictureDecodesWhole) {
  const int kBlocks = (kWidth / 16) * (kHeight / 16);
  Picture picture(kWidth, kHeight);
  picture.Texture(0);
  EXPECT_GT(RoundTrip(picture), 30);
  EXPECT_EQ(ActiveBlocks(), static_cast<guint>(kBlocks));
  for (int i = 0; i < ChangedBlocks::kRefinePictures; ++i) EXPECT_GT(RoundTrip(picture), 30);
  EXPECT_EQ(ActiveBlocks(), 0u);

  // A small square moving right, 6 pixels a picture, on a still desktop.
  Picture desktop = picture;
  for (int step = 0; step < 20; ++step) {
    picture = desktop;
    const int x = 40 + step * 6;
    picture.Square(x, 100, 24, static_cast<uint8_t>(step * 11));
    SCOPED_TRACE("step " + std::to_string(step));
    EXPECT_GT(RoundTrip(picture, x, 100, x + 24, 124), 30);
    EXPECT_GT(RoundTrip(picture), 30);  // the same picture again: refined
    EXPECT_LT(ActiveBlocks(), kBlocks / 4u);
    EXPECT_GT(ActiveBlocks(), 0u);
  }
  // The square gone: where it was shows the desktop again.
  EXPECT_GT(RoundTrip(desktop, 40, 100, 178, 124), 30);
  EXPECT_GT(RoundTrip(desktop), 30);

  // A whole new picture is encoded without the map, then refined.
  picture.Texture(77);
  EXPECT_GT(RoundTrip(picture), 25);
  EXPECT_EQ(ActiveBlocks(), static_cast<guint>(kBlocks));
  for (int i = 0; i < 5; ++i) EXPECT_GT(RoundTrip(picture), 30);
}

// A key frame request reaches the encoder as an upstream event and makes
// the next picture a key frame, whatever the map held.
TEST_F(ScreenVp8EncoderTest, KeyFrameRequestIsAnsweredWithAWholeKeyFrame) {
  Picture picture(kWidth, kHeight);
  picture.Texture(3);
  for (int i = 0; i <= ChangedBlocks::kRefinePictures; ++i) RoundTrip(picture);
  picture.Square(10, 10, 8, 1);
  EXPECT_GT(RoundTrip(picture), 30);
  ASSERT_GT(ActiveBlocks(), 0u);
  ASSERT_LT(ActiveBlocks(), 10u);

  RequestKeyFrame();
  picture.Square(10, 10, 8, 2);
  EXPECT_GT(RoundTrip(picture), 30);
  const std::vector<bool> keys = Keys();
  ASSERT_EQ(keys.size(), ChangedBlocks::kRefinePictures + 3u);
  EXPECT_TRUE(keys.front());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), true), 2);
  EXPECT_TRUE(keys.back());
}

// An encoder prepared ahead for the pictures' size is the one the element
// takes, and encodes as one made on the spot; one prepared for another
// size is left for its own session.
TEST_F(ScreenVp8EncoderTest, TakesTheEncoderPreparedForItsSizeOnly) {
  // The element set itself up for the first size when the pipeline started.
  Picture picture(kWidth, kHeight);
  picture.Texture(9);
  EXPECT_GT(RoundTrip(picture), 30);

  const int kTaller = kHeight + 16;
  PrepareScreenVp8Encoder(kWidth, kHeight + 32);
  PrepareScreenVp8Encoder(kWidth, kTaller);
  EXPECT_FALSE(HasPreparedScreenVp8Encoder(kWidth, kHeight + 32)) << "one at a time";
  ASSERT_TRUE(HasPreparedScreenVp8Encoder(kWidth, kTaller));
  SetSize(kWidth, kTaller);
  Picture taller(kWidth, kTaller);
  taller.Texture(4);
  EXPECT_GT(RoundTrip(taller, 0, 0, kWidth, kTaller), 30);
  EXPECT_FALSE(HasPreparedScreenVp8Encoder(kWidth, kTaller)) << "taken";
  for (int step = 0; step < 5; ++step) {
    taller.Square(20 + step * 10, 30, 16, static_cast<uint8_t>(step * 40));
    EXPECT_GT(RoundTrip(taller, 0, 0, kWidth, kTaller), 30);
  }

  PrepareScreenVp8Encoder(kWidth * 2, kHeight);
  SetSize(kWidth, kHeight);
  EXPECT_GT(RoundTrip(picture), 30);
  EXPECT_TRUE(HasPreparedScreenVp8Encoder(kWidth * 2, kHeight));
  DropPreparedScreenVp8Encoder();
  EXPECT_FALSE(HasPreparedScreenVp8Encoder(kWidth * 2, kHeight));

  // Dropped without waiting, while being made or kept: gone at once, and
  // the same size can be prepared and taken again.
  for (int round = 0; round < 3; ++round) {
    PrepareScreenVp8Encoder(kWidth, kTaller);
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50 * round));
    DropPreparedScreenVp8EncoderSoon();
    EXPECT_FALSE(HasPreparedScreenVp8Encoder(kWidth, kTaller)) << "round " << round;
  }
  PrepareScreenVp8Encoder(kWidth, kTaller);
  ASSERT_TRUE(HasPreparedScreenVp8Encoder(kWidth, kTaller));
  SetSize(kWidth, kTaller);
  EXPECT_GT(RoundTrip(taller, 0, 0, kWidth, kTaller), 30);
  EXPECT_FALSE(HasPreparedScreenVp8Encoder(kWidth, kTaller)) << "taken";
}

// A still screen sends nothing, and the receiver asks for a key frame
// every few seconds: each must be as good as the first, whatever gap came
// before it.
// At the size of a screen: how libvpx shares out its bits depends on it.
class ScreenVp8EncoderFullHdTest : public ScreenVp8EncoderTest {
 protected:
  ScreenVp8EncoderFullHdTest() : ScreenVp8EncoderTest(1920, 1080) {}
};

TEST_F(ScreenVp8EncoderFullHdTest, KeyFramesAfterStillSpellsKeepTheirQuality) {
  Picture desktop(kWidth, kHeight), picture(kWidth, kHeight);
  desktop.Texture(5);
  interval_ = GST_SECOND / 60;
  for (int i = 0; i < 60; ++i) {
    picture = desktop;
    picture.Square(100 + i * 5, 500, 100, static_cast<uint8_t>(i));
    RoundTrip(picture);
  }
  for (int spell = 0; spell < 3; ++spell) {
    SCOPED_TRACE("still spell " + std::to_string(spell));
    next_pts_ += 3 * GST_SECOND;
    RequestKeyFrame();
    EXPECT_GT(RoundTrip(picture), 35);
  }
  const std::vector<bool> keys = Keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), true), 4);
}

}  // namespace
}  // namespace deskhelp::rtcengine
