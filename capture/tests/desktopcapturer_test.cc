// ScreenCapturer against a private Xvfb, with a sink standing in for the
// engine's video source.
#include "capture/desktopcapturer.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/logging.h"
#include "desktop/screen_grabber.h"
#include "testing/temp_dir.h"
#include "testing/x_client.h"
#include "testing/x_server.h"

namespace deskhelp {
namespace {

using std::chrono::milliseconds;
using test::XClient;
using test::Xvfb;
using Clock = std::chrono::steady_clock;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

class FakeSink : public rtcengine::VideoSinkInterface {
 public:
  void OnFrame(const rtcengine::VideoFrame& frame) override {
    std::lock_guard lock(mutex_);
    ++count_;
    last_ = frame.buffer();
    timestamps_.push_back(frame.timestamp_us());
    changed_.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::shared_ptr<rtcengine::I420Buffer> last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::vector<int64_t> timestamps() {
    std::lock_guard lock(mutex_);
    return timestamps_;
  }
  // Waits until more than `count` frames have come; false on timeout.
  bool WaitBeyond(int count, milliseconds timeout = milliseconds(3000)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ > count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::shared_ptr<rtcengine::I420Buffer> last_;
  std::vector<int64_t> timestamps_;
};

class FakeCursorObserver : public CursorObserver {
 public:
  void OnMouseCursor(std::unique_ptr<MouseCursor> cursor) override {
    std::lock_guard lock(mutex_);
    thread_ = std::this_thread::get_id();
    cursors_.push_back(std::move(cursor));
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return cursors_.size();
  }
  const MouseCursor* last() {
    std::lock_guard lock(mutex_);
    return cursors_.empty() ? nullptr : cursors_.back().get();
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<MouseCursor>> cursors_;
  std::thread::id thread_;
};

bool WaitFor(const std::function<bool()>& done, milliseconds timeout = milliseconds(3000)) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

const rtcengine::VideoFormat kAsked{1920, 1080, rtcengine::VideoFormat::FpsToInterval(30),
                                    rtcengine::FOURCC_I420};

class ScreenCapturerTest : public ::testing::Test {
 protected:
  void StartServer(int width, int height) {
    xvfb_ = Xvfb::Start(width, height);
    ASSERT_TRUE(xvfb_) << "cannot start Xvfb";
    client_ = XClient::Open(xvfb_->display());
    ASSERT_TRUE(client_);
  }
  std::unique_ptr<ScreenCapturer> MakeCapturer() {
    desktop::CaptureOptions options = desktop::CaptureOptions::CreateDefault();
    options.display_name = xvfb_->display();
    return std::make_unique<ScreenCapturer>(options);
  }

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XClient> client_;
};

TEST(ScreenCapturerFormatTest, OneFormatI420ScreencastAndNoStartWithoutDisplay) {
  unsetenv("DISPLAY");
  ScreenCapturer capturer;  // no display: reported, and Start fails
  const auto* formats = capturer.GetSupportedFormats();
  ASSERT_TRUE(formats);
  ASSERT_EQ(formats->size(), 1u);
  EXPECT_EQ(formats->front(),
            (rtcengine::VideoFormat{1920, 1080, 16666666, rtcengine::FOURCC_I420}));
  EXPECT_TRUE(capturer.IsScreencast());
  std::vector<uint32_t> fourccs = {42};
  EXPECT_TRUE(capturer.GetPreferredFourccs(&fourccs));
  EXPECT_EQ(fourccs, (std::vector<uint32_t>{42, rtcengine::FOURCC_I420})) << "appended";

  int w = 0, h = 0;
  EXPECT_FALSE(capturer.GetFrameSizeHint(&w, &h)) << "no screen, no size";
  EXPECT_EQ(capturer.Start(kAsked), rtcengine::CS_FAILED);
  EXPECT_FALSE(capturer.IsRunning());
  EXPECT_EQ(capturer.capture_state(), rtcengine::CS_STOPPED);
  EXPECT_FALSE(capturer.GetCaptureFormat());
  capturer.Stop();
}

TEST_F(ScreenCapturerTest, StillScreenGivesFramesForFiveSecondsThenOnlyChanges) {
  StartServer(160, 120);
  const auto constructed = Clock::now();
  auto capturer = MakeCapturer();
  FakeSink sink;
  capturer->AddOrUpdateSink(&sink, 0);
  ASSERT_EQ(capturer->Start(kAsked), rtcengine::CS_RUNNING);
  EXPECT_TRUE(capturer->IsRunning());
  ASSERT_NE(capturer->GetCaptureFormat(), nullptr);
  EXPECT_EQ(capturer->GetCaptureFormat()->width, 1920);

  // Unchanged frames keep coming inside the window.
  std::this_thread::sleep_until(constructed + milliseconds(4500));
  const int in_window = sink.count();
  EXPECT_GT(in_window, 4500 / 34 / 2) << "a still screen still streams at first";
  EXPECT_TRUE(sink.WaitBeyond(in_window, milliseconds(400)));

  // After five seconds from Start a still screen sends nothing.
  std::this_thread::sleep_until(constructed + milliseconds(5300));
  const int settled = sink.count();
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(sink.count(), settled);

  // A change brings frames back, showing the change, and then they stop.
  client_->FillRect(0, 0, 160, 120, 0xffffff);
  ASSERT_TRUE(sink.WaitBeyond(settled));
  std::this_thread::sleep_for(milliseconds(200));
  const int after_change = sink.count();
  EXPECT_LE(after_change - settled, 3);
  EXPECT_EQ(sink.last()->DataY()[0], 235) << "white";
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(sink.count(), after_change);

  // Stop and Start again: capture resumes, but the window is not renewed.
  capturer->Stop();
  EXPECT_FALSE(capturer->IsRunning());
  EXPECT_FALSE(capturer->GetCaptureFormat());
  ASSERT_EQ(capturer->Start(kAsked), rtcengine::CS_RUNNING);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(sink.count(), after_change) << "still screen, window over";
  client_->FillRect(5, 5, 10, 10, 0x000000);
  EXPECT_TRUE(sink.WaitBeyond(after_change));
}

// A capturer prepared while the person reads an access request sends
// nothing until Start; then its first picture shows the screen as it is,
// and a still screen's first five seconds count from Start.
TEST_F(ScreenCapturerTest, PreparedCapturerSendsTheScreenAsItIsAtStart) {
  StartServer(160, 120);
  client_->FillRect(0, 0, 160, 120, 0xff0000);
  client_->Sync();
  auto still = MakeCapturer();
  FakeSink still_sink;
  still->AddOrUpdateSink(&still_sink, 0);
  still->Prepare();
  std::this_thread::sleep_for(milliseconds(5300));
  EXPECT_EQ(still_sink.count(), 0) << "prepared, not started";
  ASSERT_EQ(still->Start(kAsked), rtcengine::CS_RUNNING);
  ASSERT_TRUE(still_sink.WaitBeyond(0, milliseconds(1000))) << "a still screen's first picture";
  EXPECT_EQ(still_sink.last()->DataY()[0], 82) << "red";
  still->Stop();

  auto changed = MakeCapturer();
  FakeSink changed_sink;
  changed->AddOrUpdateSink(&changed_sink, 0);
  changed->Prepare();
  client_->FillRect(0, 60, 160, 60, 0xffffff);
  client_->Sync();
  ASSERT_EQ(changed->Start(kAsked), rtcengine::CS_RUNNING);
  ASSERT_TRUE(changed_sink.WaitBeyond(0));
  changed->Stop();
  const auto picture = changed_sink.last();
  EXPECT_EQ(picture->DataY()[0], 82) << "red above";
  EXPECT_EQ(picture->DataY()[100 * picture->StrideY()], 235) << "white below, drawn after Prepare";
}

// The encoder answers a key frame request only with a new input: on a still
// screen a refresh request brings exactly one frame of the unchanged picture.
TEST_F(ScreenCapturerTest, RefreshRequestOnAStillScreenBringsOneFrame) {
  StartServer(160, 120);
  const auto constructed = Clock::now();
  auto capturer = MakeCapturer();
  FakeSink sink;
  capturer->AddOrUpdateSink(&sink, 0);
  ASSERT_EQ(capturer->Start(kAsked), rtcengine::CS_RUNNING);
  client_->FillRect(0, 0, 160, 120, 0xffffff);
  std::this_thread::sleep_until(constructed + milliseconds(5300));
  const int settled = sink.count();
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(sink.count(), settled) << "the window is over";

  for (int round = 1; round <= 2; ++round) {
    capturer->RequestRefreshFrame();
    ASSERT_TRUE(sink.WaitBeyond(settled + round - 1)) << round;
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(sink.count(), settled + round) << "one frame per request";
    EXPECT_EQ(sink.last()->DataY()[0], 235) << "the unchanged white picture";
  }
  capturer->Stop();
}

// While only a small part of the screen changes, pictures come at most 30
// a second, 15 after a second of it; a change over most of the screen
// brings back the full rate at once, and so does the supporter's input.
TEST_F(ScreenCapturerTest, SmallChangesComeAtAReducedRateUnlessLargeOrAfterInput) {
  StartServer(640, 480);
  const auto constructed = Clock::now();
  auto capturer = MakeCapturer();
  auto input = std::make_shared<InputActivity>();
  capturer->SetInputActivity(input);
  FakeSink sink;
  capturer->AddOrUpdateSink(&sink, 0);
  // As a session asks: kAsked's 30 a second would cap every phase.
  ASSERT_EQ(capturer->Start(
                {1920, 1080, rtcengine::VideoFormat::FpsToInterval(60), rtcengine::FOURCC_I420}),
            rtcengine::CS_RUNNING);
  // Past the first five seconds, when unchanged pictures go out too.
  std::this_thread::sleep_until(constructed + milliseconds(5200));

  // 60 updates a second for 1.5 s each: a 20 px square moving (0.2 % of the
  // screen); the whole screen changing colour; the square again, each
  // update after an injected event (as a click's reaction would follow it).
  enum Phase { kSmall, kWhole, kSmallAfterInput };
  std::vector<size_t> starts;
  for (Phase phase : {kSmall, kWhole, kSmallAfterInput}) {
    starts.push_back(sink.timestamps().size());
    for (int i = 0; i < 90; ++i) {
      if (phase == kSmallAfterInput) input->Note();
      if (phase == kWhole) {
        client_->FillRect(0, 0, 640, 480, i % 2 ? 0x2060c0 : 0xe0a020);
      } else {
        client_->FillRect(100 + 4 * i, 200, 20, 20, i % 2 ? 0xffffff : 0x000000);
      }
      std::this_thread::sleep_for(milliseconds(16));
    }
  }
  capturer->Stop();
  const std::vector<int64_t> t = sink.timestamps();
  starts.push_back(t.size());

  // A small picture holds the next pass back 33 ms, and 67 ms once small
  // changes have gone on for a second; the timestamps, taken after each
  // grab, may come a few ms closer than the passes.
  ASSERT_GT(starts[1] - starts[0], 20u);
  for (size_t i = starts[0] + 1; i < starts[1]; ++i) {
    const bool long_run = t[i - 1] - t[starts[0]] > 1'100'000;
    EXPECT_GE(t[i] - t[i - 1], long_run ? 55'000 : 25'000) << "small change " << i - starts[0];
  }
  // The first picture of the next phase may still wait behind the last
  // small one.
  for (Phase phase : {kWhole, kSmallAfterInput}) {
    int quick = 0;
    for (size_t i = starts[phase] + 2; i < starts[phase + 1]; ++i)
      quick += t[i] - t[i - 1] < 25'000;
    EXPECT_GE(quick, 10) << "phase " << phase << ": of " << starts[phase + 1] - starts[phase];
  }
}

// Input ends a small change's hold-back while it lasts: the next pass
// starts at once, not at the end of the 33 ms.
TEST(InputActivityTest, NoteWakesASleeperAndCountsAsRecentForItsWindow) {
  InputActivity input;
  EXPECT_FALSE(input.Recent(std::chrono::hours(1))) << "never noted";
  const auto start = Clock::now();
  std::thread noter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    input.Note();
  });
  input.SleepUntil(start + std::chrono::seconds(10));
  const auto woke = Clock::now();
  noter.join();
  EXPECT_LT(woke - start, std::chrono::seconds(5));
  EXPECT_GE(woke - start, milliseconds(45));
  EXPECT_TRUE(input.Recent(milliseconds(2000)));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(input.Recent(milliseconds(20)));
  // Without input it sleeps to its deadline.
  const auto again = Clock::now();
  input.SleepUntil(again + milliseconds(40));
  EXPECT_GE(Clock::now() - again, milliseconds(40));
}

TEST_F(ScreenCapturerTest, NoFramesWhileNoSinkAndTimestampsAreCaptureTimes) {
  StartServer(64, 48);
  auto capturer = MakeCapturer();
  ASSERT_EQ(capturer->Start(kAsked), rtcengine::CS_RUNNING);
  FakeSink sink;
  std::this_thread::sleep_for(milliseconds(300));
  capturer->AddOrUpdateSink(&sink, 0);
  const int64_t added_us = NowMicros();
  ASSERT_TRUE(sink.WaitBeyond(10));
  capturer->RemoveSink(&sink);
  const int64_t removed_us = NowMicros();
  const int removed_count = sink.count();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(sink.count(), removed_count) << "no sink, no frames";
  EXPECT_TRUE(capturer->IsRunning()) << "grabbing goes on";

  const std::vector<int64_t> ts = sink.timestamps();
  ASSERT_GE(ts.size(), 11u);
  // The time is taken just before the frame is offered, so the first may
  // predate the sink by up to one pass of the loop.
  EXPECT_GE(ts.front(), added_us - 50'000);
  EXPECT_LE(ts.back(), removed_us);
  for (size_t i = 1; i < ts.size(); ++i) EXPECT_GT(ts[i], ts[i - 1]) << "frame " << i;
  // Paced to the 30 fps asked for, not the loop's 60: on average at least
  // 90 % of the interval apart.
  const double mean_gap = static_cast<double>(ts.back() - ts.front()) / (ts.size() - 1);
  EXPECT_GE(mean_gap, 33333 * 0.9);
  capturer->Stop();
}

TEST_F(ScreenCapturerTest, OddScreenSizeIsConvertedWholeWithRoundedUpChroma) {
  StartServer(641, 479);
  // Blue everywhere except the last column and the last row, which are white.
  client_->FillRect(0, 0, 641, 479, 0x0000ff);
  client_->FillRect(640, 0, 1, 479, 0xffffff);
  client_->FillRect(0, 478, 641, 1, 0xffffff);
  auto capturer = MakeCapturer();
  // The screen's own size is known before the first frame, for the encoder.
  int hint_w = 0, hint_h = 0;
  ASSERT_TRUE(capturer->GetFrameSizeHint(&hint_w, &hint_h));
  EXPECT_EQ(hint_w, 641);
  EXPECT_EQ(hint_h, 479);
  FakeSink sink;
  capturer->AddOrUpdateSink(&sink, 0);
  ASSERT_EQ(capturer->Start(kAsked), rtcengine::CS_RUNNING);
  ASSERT_TRUE(sink.WaitBeyond(0));
  capturer->Stop();
  auto buffer = sink.last();
  ASSERT_EQ(buffer->width(), 641);
  ASSERT_EQ(buffer->height(), 479);
  ASSERT_EQ(buffer->ChromaWidth(), 321);
  ASSERT_EQ(buffer->ChromaHeight(), 240);
  auto y = [&](int x, int row) { return buffer->DataY()[row * buffer->StrideY() + x]; };
  auto u = [&](int x, int row) { return buffer->DataU()[row * buffer->StrideU() + x]; };
  auto v = [&](int x, int row) { return buffer->DataV()[row * buffer->StrideV() + x]; };
  // BT.601 studio range: pure blue is Y 41, U 240, V 110; white is 235/128/128.
  EXPECT_NEAR(y(0, 0), 41, 2);
  EXPECT_NEAR(u(0, 0), 240, 2);
  EXPECT_NEAR(v(0, 0), 110, 2);
  EXPECT_NEAR(y(640, 0), 235, 1);
  EXPECT_NEAR(y(0, 478), 235, 1);
  EXPECT_NEAR(y(639, 477), 41, 2);
  // The lone last column and row have chroma of their own: white's.
  EXPECT_NEAR(u(320, 0), 128, 2);
  EXPECT_NEAR(v(320, 0), 128, 2);
  EXPECT_NEAR(u(0, 239), 128, 2);
  EXPECT_NEAR(u(319, 238), 240, 2);
}

TEST_F(ScreenCapturerTest, CursorShapesGoToTheObserverOnTheCaptureThread) {
  StartServer(64, 48);
  auto capturer = MakeCapturer();
  FakeCursorObserver observer;
  capturer->SetCursorObserver(&observer);
  ASSERT_EQ(capturer->Start(kAsked), rtcengine::CS_RUNNING);
  ASSERT_TRUE(WaitFor([&] { return observer.count() == 1; })) << "the shape in force";
  EXPECT_NE(observer.thread(), std::this_thread::get_id());

  const uint32_t argb[6] = {0xff112233, 0x80402010, 0x00000000, 0xffffffff, 0xff000000, 0xffabcdef};
  client_->SetRootCursor(3, 2, argb, 1, 1);
  ASSERT_TRUE(WaitFor([&] { return observer.count() == 2; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(observer.count(), 2u) << "one report per change";
  capturer->Stop();
  const MouseCursor* cursor = observer.last();
  EXPECT_EQ(cursor->hotspot(), (desktop::Point{1, 1}));
  ASSERT_EQ(cursor->image()->size(), (desktop::Size{3, 2}));
  for (int i = 0; i < 6; ++i) {
    const uint8_t* p = cursor->image()->data() + i * 4;
    EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24, argb[i]);
  }
}

// Start, Stop and destruction from other threads while frames flow.
TEST_F(ScreenCapturerTest, StartStopAndDestructionRaceFree) {
  StartServer(64, 48);
  const std::string log_path = ::testing::TempDir() + "/capture-log-" + std::to_string(getpid());
  ASSERT_TRUE(log::SetFileSink(log_path));
  FakeSink sink;
  FakeCursorObserver observer;
  for (int round = 0; round < 3; ++round) {
    auto capturer = MakeCapturer();
    capturer->SetCursorObserver(&observer);
    capturer->AddOrUpdateSink(&sink, 0);
    std::thread control([&] {
      for (int i = 0; i < 3; ++i) {
        const int before = sink.count();
        EXPECT_EQ(capturer->Start(kAsked), rtcengine::CS_RUNNING);
        EXPECT_EQ(capturer->Start(kAsked), rtcengine::CS_RUNNING) << "already running";
        EXPECT_TRUE(sink.WaitBeyond(before));
        capturer->Stop();
      }
      capturer->Start(kAsked);
    });
    control.join();
    ASSERT_TRUE(sink.WaitBeyond(sink.count()));
    capturer.reset();  // while running
  }
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  size_t starts = 0, exits = 0;
  for (std::string line; std::getline(text, line);) {
    if (line.find("] INFO: ScreenCapturer:Run start") != std::string::npos) ++starts;
    if (line.find("] INFO: ScreenCapturer:Run exit") != std::string::npos) ++exits;
  }
  EXPECT_EQ(starts, 12u);
  EXPECT_EQ(exits, 12u);
  unlink(log_path.c_str());
}

// Grabs one frame and keeps it.
class OneFrame : public desktop::ScreenGrabber::Callback {
 public:
  void OnCaptureResult(desktop::ScreenGrabber::Result result,
                       std::unique_ptr<desktop::Frame> frame) override {
    this->result = result;
    this->frame = std::move(frame);
  }
  desktop::ScreenGrabber::Result result = desktop::ScreenGrabber::Result::ERROR_PERMANENT;
  std::unique_ptr<desktop::Frame> frame;
};

uint32_t PixelRgb(const desktop::Frame& frame, int x, int y) {
  const uint8_t* p = frame.PixelAt(x, y);
  return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

// With two monitors the grab is the primary one's rectangle, as the pointer
// and the resolution report are, and what changed is told in its
// coordinates.
TEST(ScreenGrabberTest, GrabsThePrimaryScreenWhereverItIs) {
  auto xvfb = Xvfb::Start(640, 480);
  ASSERT_TRUE(xvfb);
  auto client = XClient::Open(xvfb->display());
  ASSERT_TRUE(client);
  client->FillRect(0, 0, 640, 480, 0x000000);
  client->FillRect(330, 20, 10, 10, 0xFF0000);  // (10, 20) on the primary screen
  ASSERT_TRUE(client->SetPrimaryMonitor(320, 0, 320, 240));

  auto options = desktop::CaptureOptions::CreateDefault();
  options.display_name = xvfb->display();
  options.set_detect_updated_region(true);
  auto grabber = desktop::ScreenGrabber::Create(options);
  ASSERT_TRUE(grabber);
  OneFrame got;
  grabber->Start(&got);
  grabber->CaptureFrame();
  ASSERT_EQ(got.result, desktop::ScreenGrabber::Result::SUCCESS);
  ASSERT_TRUE(got.frame);
  EXPECT_EQ(got.frame->size(), (desktop::Size{320, 240}));
  EXPECT_EQ(PixelRgb(*got.frame, 12, 22), 0xFF0000u);
  EXPECT_EQ(PixelRgb(*got.frame, 5, 5), 0x000000u);

  // A change on the other monitor is not this screen's; one on the primary
  // one is reported where it shows in the frame.
  client->FillRect(10, 300, 20, 20, 0x00FF00);
  client->FillRect(400, 100, 8, 6, 0x0000FF);
  client->Sync();
  grabber->CaptureFrame();
  ASSERT_TRUE(got.frame);
  EXPECT_EQ(got.frame->updated_region().Bounds(), desktop::Rect::MakeXYWH(80, 100, 8, 6));
  EXPECT_EQ(PixelRgb(*got.frame, 82, 102), 0x0000FFu);
}

// Pictures are converted only where the screen changed, into buffers that
// come back from the engine several pictures later: after a run of small
// changes (on the root window and in a child window), the latest picture
// must equal a whole conversion of the screen.
TEST_F(ScreenCapturerTest, PicturesConvertedWhereTheScreenChangedMatchTheWholeScreen) {
  StartServer(322, 242);  // a width that is not a multiple of 8
  client_->FillRect(0, 0, 322, 242, 0x204060);
  const Window window = client_->MapWindow(11, 13, 51, 41, 0xffff00);
  client_->Sync();
  auto capturer = MakeCapturer();
  // Holds the latest three pictures, as the encoder's queues do.
  struct HoldingSink : FakeSink {
    void OnFrame(const rtcengine::VideoFrame& frame) override {
      {
        std::lock_guard lock(held_mutex);
        held.push_back(frame.buffer());
        if (held.size() > 3) held.erase(held.begin());
      }
      FakeSink::OnFrame(frame);
    }
    std::mutex held_mutex;
    std::vector<std::shared_ptr<rtcengine::I420Buffer>> held;
  } sink;
  capturer->AddOrUpdateSink(&sink, 0);
  ASSERT_EQ(capturer->Start(kAsked), rtcengine::CS_RUNNING);
  ASSERT_TRUE(sink.WaitBeyond(0));
  for (int i = 0; i < 24; ++i) {
    client_->FillRect((i * 37) % 300 + 1, (i * 23) % 220 + 1, 9, 7, 0x0a0b0c * (i % 16));
    client_->FillWindow(window, (i * 3) % 45, (i * 5) % 35, 5, 3, 0x00ff00 + i * 8);
    client_->Sync();
    sink.WaitBeyond(sink.count());
  }
  // Changes made during a grab come with the next picture: wait for two.
  ASSERT_TRUE(sink.WaitBeyond(sink.count() + 1));
  capturer->Stop();
  auto picture = sink.last();
  ASSERT_TRUE(picture);

  auto options = desktop::CaptureOptions::CreateDefault();
  options.display_name = xvfb_->display();
  auto grabber = desktop::ScreenGrabber::Create(options);
  ASSERT_TRUE(grabber);
  OneFrame got;
  grabber->Start(&got);
  grabber->CaptureFrame();
  ASSERT_TRUE(got.frame);
  auto whole = rtcengine::I420Buffer::Create(322, 242);
  libyuv::ARGBToI420(got.frame->data(), got.frame->stride(), whole->MutableDataY(),
                     whole->StrideY(), whole->MutableDataU(), whole->StrideU(),
                     whole->MutableDataV(), whole->StrideV(), 322, 242);
  int differing = 0;
  for (int y = 0; y < 242; ++y) {
    for (int x = 0; x < 322; ++x) {
      differing +=
          picture->DataY()[y * picture->StrideY() + x] != whole->DataY()[y * whole->StrideY() + x];
    }
  }
  for (int y = 0; y < 121; ++y) {
    for (int x = 0; x < 161; ++x) {
      differing +=
          picture->DataU()[y * picture->StrideU() + x] != whole->DataU()[y * whole->StrideU() + x];
      differing +=
          picture->DataV()[y * picture->StrideV() + x] != whole->DataV()[y * whole->StrideV() + x];
    }
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace deskhelp
