#include "rtc/video_capturer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace deskhelp::rtcengine {
namespace {

constexpr uint32_t FOURCC_NV12 = MakeFourcc('N', 'V', '1', '2');

class FakeCapturer : public VideoCapturer {
 public:
  explicit FakeCapturer(std::vector<VideoFormat> formats) { SetSupportedFormats(formats); }
  CaptureState Start(const VideoFormat& format) override {
    VideoFormat best;
    if (GetBestCaptureFormat(format, &best)) SetCaptureFormat(&best);
    SetCaptureState(CS_RUNNING);
    return CS_RUNNING;
  }
  void Stop() override {
    SetCaptureState(CS_STOPPED);
    SetCaptureFormat(nullptr);
  }
  bool IsRunning() override { return capture_state() == CS_RUNNING; }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) override {
    fourccs->push_back(FOURCC_I420);
    return true;
  }
  using VideoCapturer::AdaptFrame;
  using VideoCapturer::OnFrame;

  bool Adapt(int64_t time_us) {
    int w, h, cw, ch, cx, cy;
    int64_t t;
    return AdaptFrame(640, 480, time_us, time_us, &w, &h, &cw, &ch, &cx, &cy, &t);
  }
};

struct CountingSink : VideoSinkInterface {
  std::atomic<int> frames{0};
  int last_width = 0;
  void OnFrame(const VideoFrame& frame) override {
    ++frames;
    last_width = frame.width();
  }
};

const VideoFormat k1080p60{1920, 1080, VideoFormat::FpsToInterval(60), FOURCC_I420};

TEST(I420BufferTest, ChromaPlanesRoundUpForOddSizesInGStreamersLayout) {
  // Strides rounded up to 4 bytes and luma rows to an even count, as
  // GStreamer's I420 has them, so the encoder can take the planes as they are.
  struct Case {
    int w, h, cw, ch, stride_y, stride_uv;
  } cases[] = {{1920, 1080, 960, 540, 1920, 960},
               {1366, 768, 683, 384, 1368, 684},
               {1, 1, 1, 1, 4, 4},
               {3, 5, 2, 3, 4, 4},
               {1365, 767, 683, 384, 1368, 684}};
  for (const Case& c : cases) {
    auto buffer = I420Buffer::Create(c.w, c.h);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->StrideY(), c.stride_y);
    EXPECT_EQ(buffer->StrideU(), c.stride_uv);
    EXPECT_EQ(buffer->StrideV(), c.stride_uv);
    EXPECT_EQ(buffer->ChromaWidth(), c.cw);
    EXPECT_EQ(buffer->ChromaHeight(), c.ch);
    const size_t luma = static_cast<size_t>(c.stride_y) * 2 * c.ch;
    const size_t chroma = static_cast<size_t>(c.stride_uv) * c.ch;
    EXPECT_EQ(buffer->size(), luma + 2 * chroma);
    // Planes follow each other and the last chroma byte is inside the buffer.
    EXPECT_EQ(buffer->DataU(), buffer->DataY() + luma);
    EXPECT_EQ(buffer->DataV(), buffer->DataU() + chroma);
    buffer->MutableDataV()[chroma - 1] = 7;
    EXPECT_EQ(buffer->data()[buffer->size() - 1], 7);
  }
  EXPECT_EQ(I420Buffer::Create(0, 10), nullptr);
  EXPECT_EQ(I420Buffer::Create(10, -1), nullptr);
}

// A fresh buffer is zeroed; a recycled one keeps what was written into it,
// which tells reuse apart from the allocator handing back the same address.
TEST(I420BufferPoolTest, ReusesOnlyReleasedBuffersUpToItsLimit) {
  I420BufferPool pool(2);
  auto a = pool.Get(64, 32);
  auto b = pool.Get(64, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->width(), 64);
  EXPECT_EQ(a->height(), 32);
  EXPECT_EQ(pool.OwnedCount(), 2u);
  // Both kept buffers are out: a third is made and freed, not kept.
  auto extra = pool.Get(64, 32);
  ASSERT_TRUE(extra);
  EXPECT_EQ(pool.OwnedCount(), 2u);
  extra.reset();

  a->MutableDataY()[0] = 0xab;
  a.reset();
  auto again = pool.Get(64, 32);
  EXPECT_EQ(again->DataY()[0], 0xab);
  // Still held by a copy (a frame in flight): never handed out twice.
  auto copy = again;
  again.reset();
  auto other = pool.Get(64, 32);
  EXPECT_NE(other.get(), copy.get());
  EXPECT_EQ(other->DataY()[0], 0);
  EXPECT_EQ(pool.OwnedCount(), 2u);

  EXPECT_EQ(pool.Get(0, 32), nullptr);
  EXPECT_EQ(pool.Get(64, -1), nullptr);
}

TEST(I420BufferPoolTest, NewSizeDropsOldBuffersAndOutlivingBuffersAreFreed) {
  auto pool = std::make_unique<I420BufferPool>(2);
  auto small = pool->Get(16, 16);
  small->MutableDataY()[0] = 0xab;
  auto big = pool->Get(32, 32);
  EXPECT_EQ(big->width(), 32);
  EXPECT_EQ(pool->OwnedCount(), 1u);
  // A buffer of the old size is not taken back, even once the size returns.
  small.reset();
  auto small_again = pool->Get(16, 16);
  EXPECT_EQ(small_again->DataY()[0], 0);
  EXPECT_EQ(pool->OwnedCount(), 1u);
  big.reset();
  // A buffer released after its pool is gone is simply freed (ASan checks).
  pool.reset();
  small_again->MutableDataY()[0] = 1;
  small_again.reset();
}

TEST(I420BufferPoolTest, BuffersReleasedOnOtherThreadsComeBack) {
  I420BufferPool pool(3);
  for (int i = 1; i <= 100; ++i) {
    auto buffer = pool.Get(64, 64);
    ASSERT_TRUE(buffer);
    if (i > 1) {
      ASSERT_EQ(buffer->DataY()[0], i - 1) << "frame " << i << " got a fresh buffer";
    }
    buffer->MutableDataY()[0] = static_cast<uint8_t>(i);
    // The encoder side drops its reference on its own thread.
    std::thread([held = std::move(buffer)]() mutable { held.reset(); }).join();
  }
  EXPECT_EQ(pool.OwnedCount(), 1u);
}

TEST(VideoCapturerTest, BestFormatPicksClosestPreferredFormat) {
  const VideoFormat k720p30{1280, 720, VideoFormat::FpsToInterval(30), FOURCC_I420};
  const VideoFormat k1080pNv12{1920, 1080, VideoFormat::FpsToInterval(60), FOURCC_NV12};
  FakeCapturer capturer({k720p30, k1080p60, k1080pNv12});
  ASSERT_NE(capturer.GetSupportedFormats(), nullptr);
  EXPECT_EQ(capturer.GetSupportedFormats()->size(), 3u);

  struct Case {
    VideoFormat desired;
    VideoFormat expected;
  } cases[] = {
      // Exact match.
      {k1080p60, k1080p60},
      // Nearest size wins; a slower wish than supported is kept.
      {{1280, 800, VideoFormat::FpsToInterval(30), FOURCC_I420}, k720p30},
      // A faster wish than supported is capped by the supported interval.
      {{1280, 720, VideoFormat::FpsToInterval(120), 0}, k720p30},
      // The NV12 entry is never chosen: the source prefers I420 only.
      {{1920, 1080, VideoFormat::FpsToInterval(10), FOURCC_NV12},
       {1920, 1080, VideoFormat::FpsToInterval(10), FOURCC_I420}},
      // No size asked: the smallest supported size is nearest.
      {{}, k720p30},
  };
  for (const Case& c : cases) {
    VideoFormat best;
    ASSERT_TRUE(capturer.GetBestCaptureFormat(c.desired, &best));
    EXPECT_EQ(best, c.expected) << c.desired.width << "x" << c.desired.height;
  }

  FakeCapturer nv12_only({k1080pNv12});
  VideoFormat best;
  EXPECT_FALSE(nv12_only.GetBestCaptureFormat(k1080p60, &best));
}

TEST(VideoCapturerTest, StartStopKeepsCaptureFormatAndState) {
  FakeCapturer capturer({k1080p60});
  EXPECT_EQ(capturer.capture_state(), CS_STOPPED);
  EXPECT_EQ(capturer.GetCaptureFormat(), nullptr);
  EXPECT_EQ(capturer.Start({640, 480, 0, FOURCC_I420}), CS_RUNNING);
  EXPECT_TRUE(capturer.IsRunning());
  ASSERT_NE(capturer.GetCaptureFormat(), nullptr);
  EXPECT_EQ(*capturer.GetCaptureFormat(), k1080p60);
  capturer.Stop();
  EXPECT_EQ(capturer.capture_state(), CS_STOPPED);
  EXPECT_EQ(capturer.GetCaptureFormat(), nullptr);
}

TEST(VideoCapturerTest, AdaptFrameRefusesWithoutSinkAndKeepsTheFrame) {
  FakeCapturer capturer({k1080p60});
  capturer.Start(k1080p60);
  int w = 0, h = 0, cw = 0, ch = 0, cx = -1, cy = -1;
  int64_t t = 0;
  EXPECT_FALSE(capturer.AdaptFrame(1365, 767, 5, 5, &w, &h, &cw, &ch, &cx, &cy, &t));

  CountingSink sink;
  capturer.AddOrUpdateSink(&sink, 0);
  ASSERT_TRUE(capturer.AdaptFrame(1365, 767, 123456, 999, &w, &h, &cw, &ch, &cx, &cy, &t));
  EXPECT_EQ(w, 1365);
  EXPECT_EQ(h, 767);
  EXPECT_EQ(cw, 1365);
  EXPECT_EQ(ch, 767);
  EXPECT_EQ(cx, 0);
  EXPECT_EQ(cy, 0);
  EXPECT_EQ(t, 123456);

  capturer.RemoveSink(&sink);
  EXPECT_FALSE(
      capturer.AdaptFrame(1365, 767, 2'000'000, 2'000'000, &w, &h, &cw, &ch, &cx, &cy, &t));
}

// Offers frames every `step_us` for one second and counts those let through.
int CountPassed(FakeCapturer& capturer, int64_t step_us, int64_t start_us = 0) {
  int passed = 0;
  for (int64_t t = start_us; t < start_us + 1'000'000; t += step_us) passed += capturer.Adapt(t);
  return passed;
}

TEST(VideoCapturerTest, AdaptFrameLimitsFrameRate) {
  CountingSink sink;
  struct Case {
    int sink_fps;
    int64_t step_us;
    int min, max;
  } cases[] = {
      // Capture format 60 fps: a 4 ms loop is held to about 60 frames.
      {0, 4000, 55, 64},
      // A loop slower than the limit passes every frame (16 ms + grab time).
      {0, 17000, 58, 59},
      // The sink's 30 fps is stricter than the capture format.
      {30, 4000, 27, 33},
      // A sink asking more than the format gets the format's 60.
      {120, 1000, 55, 64},
  };
  for (const Case& c : cases) {
    FakeCapturer capturer({k1080p60});
    capturer.Start(k1080p60);
    capturer.AddOrUpdateSink(&sink, c.sink_fps);
    const int passed = CountPassed(capturer, c.step_us);
    EXPECT_GE(passed, c.min) << "sink fps " << c.sink_fps << " step " << c.step_us;
    EXPECT_LE(passed, c.max) << "sink fps " << c.sink_fps << " step " << c.step_us;
    capturer.RemoveSink(&sink);
  }
}

// A screen changing at the limit's own rate, seen by a capture loop whose
// passes land up to 9 ms late (a slow grab, a busy core), passes every
// frame: the limit must not drop punctual frames after a late one.
TEST(VideoCapturerTest, AdaptFramePassesJitteryFramesAtTheLimitsOwnRate) {
  const int64_t kPeriodUs = 1'000'000 / 60;
  struct Case {
    const char* name;
    int64_t (*late_us)(int k);
  } cases[] = {
      {"every other frame late", [](int k) -> int64_t { return k % 2 ? 0 : 9000; }},
      {"the first late, the rest punctual", [](int k) -> int64_t { return k == 0 ? 9000 : 0; }},
      {"lateness growing and falling",
       [](int k) -> int64_t { return (k % 10) * 1000 - (k % 20 >= 10 ? (k % 10) * 1000 : 0); }},
  };
  for (const Case& c : cases) {
    FakeCapturer capturer({k1080p60});
    capturer.Start(k1080p60);
    CountingSink sink;
    capturer.AddOrUpdateSink(&sink, 0);
    int passed = 0;
    for (int k = 0; k < 120; ++k)
      passed += capturer.Adapt(1'000'000 + k * kPeriodUs + c.late_us(k));
    EXPECT_EQ(passed, 120) << c.name;
    capturer.RemoveSink(&sink);
  }
}

TEST(VideoCapturerTest, PacingRestartsAfterAPauseInsteadOfBursting) {
  FakeCapturer capturer({k1080p60});
  capturer.Start(k1080p60);
  CountingSink sink;
  capturer.AddOrUpdateSink(&sink, 0);
  EXPECT_GT(CountPassed(capturer, 4000), 50);
  // Three seconds without frames (a still screen), then a fast loop again:
  // the first 100 ms must not pass more than the normal rate.
  int passed = 0;
  for (int64_t t = 4'000'000; t < 4'100'000; t += 1000) passed += capturer.Adapt(t);
  EXPECT_LE(passed, 7);
  EXPECT_GE(passed, 5);
}

TEST(VideoCapturerTest, OnFrameReachesEverySinkUntilRemoved) {
  FakeCapturer capturer({k1080p60});
  CountingSink a, b;
  capturer.AddOrUpdateSink(&a, 30);
  capturer.AddOrUpdateSink(&b, 30);
  capturer.AddOrUpdateSink(&a, 15);  // update, not a second entry
  VideoFrame frame(I420Buffer::Create(33, 17), 42);
  capturer.OnFrame(frame, 33, 17);
  EXPECT_EQ(a.frames, 1);
  EXPECT_EQ(b.frames, 1);
  EXPECT_EQ(a.last_width, 33);
  capturer.RemoveSink(&a);
  capturer.OnFrame(frame, 33, 17);
  EXPECT_EQ(a.frames, 1);
  EXPECT_EQ(b.frames, 2);
}

// A capture thread delivering while the video source adds and removes its
// sink: once RemoveSink has returned the sink gets nothing more.
TEST(VideoCapturerTest, RemoveSinkIsABarrierForTheCaptureThread) {
  FakeCapturer capturer({{640, 480, 0, FOURCC_I420}});
  capturer.Start({640, 480, 0, FOURCC_I420});
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    auto buffer = I420Buffer::Create(64, 48);
    int64_t t = 0;
    while (!stop) {
      t += 1000;
      if (capturer.Adapt(t)) capturer.OnFrame(VideoFrame(buffer, t), 64, 48);
    }
  });
  for (int i = 0; i < 200; ++i) {
    CountingSink sink;
    capturer.AddOrUpdateSink(&sink, 0);
    while (sink.frames == 0) std::this_thread::yield();
    capturer.RemoveSink(&sink);
    const int seen = sink.frames;
    std::this_thread::yield();
    EXPECT_EQ(sink.frames, seen);
  }
  stop = true;
  capture.join();
}

// The frame statistics line that benchmarks parse: counts, the dropped
// difference, and mean and 95th percentile per stage; nothing while off.
TEST(FrameStatsTest, ReportHasCountsMeansAndPercentilesAndNothingIsKeptWhileOff) {
  FrameStats::SetEnabledForTesting(true);
  FrameStats::TakeReport(0);  // a fresh window
  for (int ms = 1; ms <= 100; ++ms) FrameStats::Record(FrameStats::kGrab, ms * 1'000'000LL);
  FrameStats::Record(FrameStats::kEncode, 2'500'000);
  FrameStats::Count(FrameStats::kCaptured, 10);
  FrameStats::Count(FrameStats::kEncoderIn, 7);
  FrameStats::Count(FrameStats::kConvertedPixels, 10 * 2000);
  const std::string report = FrameStats::TakeReport(5);
  for (const char* field :
       {"window_s=5.00 ", " captured=10 ", " encoder_in=7 ", " dropped=3 ", " converted_kpx=2 ",
        " grab_mean_ms=50.500 grab_p95_ms=95.000 ", " encode_mean_ms=2.500 encode_p95_ms=2.500 ",
        " queue_mean_ms=0.000 queue_p95_ms=0.000 "}) {
    EXPECT_NE(report.find(field), std::string::npos) << field << " not in " << report;
  }

  FrameStats::SetEnabledForTesting(false);
  FrameStats::Record(FrameStats::kGrab, 7'000'000);
  FrameStats::Count(FrameStats::kCaptured);
  const std::string off = FrameStats::TakeReport(5);
  EXPECT_NE(off.find(" captured=0 "), std::string::npos) << off;
  EXPECT_NE(off.find(" grab_mean_ms=0.000 "), std::string::npos) << off;
}

}  // namespace
}  // namespace deskhelp::rtcengine
