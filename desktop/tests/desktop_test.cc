// Screen grabber, cursor monitor and primary screen size against a real X
// server: a private Xvfb per test, drawn on by a separate client.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "desktop/cursor_monitor.h"
#include "desktop/screen_grabber.h"
#include "desktop/screen_size.h"
#include "testing/x_client.h"
#include "testing/x_server.h"

namespace deskhelp::desktop {
namespace {

using test::XClient;
using test::Xvfb;

class FrameCollector : public ScreenGrabber::Callback {
 public:
  void OnCaptureResult(ScreenGrabber::Result result, std::unique_ptr<Frame> frame) override {
    last_result_ = result;
    last_frame_ = std::move(frame);
  }
  ScreenGrabber::Result last_result_ = ScreenGrabber::Result::ERROR_PERMANENT;
  std::unique_ptr<Frame> last_frame_;
};

class CursorCollector : public CursorMonitor::Callback {
 public:
  void OnMouseCursor(std::unique_ptr<MouseCursor> cursor) override {
    cursors_.push_back(std::move(cursor));
  }
  std::vector<std::unique_ptr<MouseCursor>> cursors_;
};

// Expects the pixel at (x, y) to be the colour 0xRRGGBB in B,G,R order.
void ExpectPixel(const Frame& frame, int x, int y, uint32_t rgb) {
  const uint8_t* p = frame.PixelAt(x, y);
  EXPECT_EQ(p[0], rgb & 0xff) << "blue at " << x << "," << y;
  EXPECT_EQ(p[1], (rgb >> 8) & 0xff) << "green at " << x << "," << y;
  EXPECT_EQ(p[2], (rgb >> 16) & 0xff) << "red at " << x << "," << y;
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class DesktopTest : public ::testing::Test {
 protected:
  // Grabs until a frame shows a change: the server's damage notification
  // travels on the grabber's own connection and may trail the drawing
  // client's round trip by a moment.
  static void CaptureChange(ScreenGrabber* grabber, FrameCollector* out) {
    for (int i = 0; i < 100; ++i) {
      grabber->CaptureFrame();
      if (out->last_result_ != ScreenGrabber::Result::SUCCESS) return;
      if (!out->last_frame_->updated_region().IsEmpty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void StartServer(int width, int height) {
    xvfb_ = Xvfb::Start(width, height);
    ASSERT_TRUE(xvfb_) << "cannot start Xvfb";
    client_ = XClient::Open(xvfb_->display());
    ASSERT_TRUE(client_);
  }
  // A grabber on the test's display, started, that has taken its first
  // frame into `out`; null if it could not be made.
  std::unique_ptr<ScreenGrabber> StartGrabbing(FrameCollector* out) {
    auto grabber = ScreenGrabber::Create(Options());
    if (grabber) {
      grabber->Start(out);
      grabber->CaptureFrame();
    }
    return grabber;
  }
  CaptureOptions Options(bool damage = true) {
    CaptureOptions options = CaptureOptions::CreateDefault();
    options.display_name = xvfb_->display();
    options.set_detect_updated_region(damage);
    return options;
  }

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XClient> client_;
};

TEST_F(DesktopTest, GrabsPixelsInBlueGreenRedOrderAndReportsWhatChanged) {
  StartServer(320, 240);
  client_->FillRect(0, 0, 320, 240, 0x102030);
  std::string error;
  auto grabber = ScreenGrabber::Create(Options(), &error);
  ASSERT_TRUE(grabber) << error;
  SourceList sources;
  ASSERT_TRUE(grabber->GetSourceList(&sources));
  ASSERT_FALSE(sources.empty());
  EXPECT_TRUE(grabber->SelectSource(sources[0].id));
  FrameCollector out;
  grabber->Start(&out);

  grabber->CaptureFrame();
  ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS);
  ASSERT_TRUE(out.last_frame_);
  EXPECT_EQ(out.last_frame_->size(), (Size{320, 240}));
  EXPECT_GE(out.last_frame_->stride(), 320 * 4);
  EXPECT_EQ(out.last_frame_->updated_region().Bounds(), Rect::MakeXYWH(0, 0, 320, 240))
      << "the first frame counts as wholly changed";
  ExpectPixel(*out.last_frame_, 0, 0, 0x102030);
  ExpectPixel(*out.last_frame_, 319, 239, 0x102030);

  grabber->CaptureFrame();
  ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS);
  EXPECT_TRUE(out.last_frame_->updated_region().IsEmpty()) << "nothing was drawn";
  ExpectPixel(*out.last_frame_, 160, 120, 0x102030);

  client_->FillRect(10, 20, 30, 40, 0xa0b0c0);
  CaptureChange(grabber.get(), &out);
  ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS);
  const Frame& changed = *out.last_frame_;
  EXPECT_EQ(changed.updated_region().Bounds(), Rect::MakeXYWH(10, 20, 30, 40));
  ExpectPixel(changed, 10, 20, 0xa0b0c0);
  ExpectPixel(changed, 39, 59, 0xa0b0c0);
  ExpectPixel(changed, 40, 59, 0x102030);
  ExpectPixel(changed, 9, 20, 0x102030);

  // Two separate changes: both are in the region, the space between is not.
  client_->FillRect(0, 0, 5, 5, 0x00ff00);
  client_->FillRect(300, 200, 10, 10, 0x0000ff);
  CaptureChange(grabber.get(), &out);
  ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS);
  const Region& region = out.last_frame_->updated_region();
  EXPECT_EQ(region.Bounds(), (Rect{0, 0, 310, 210}));
  int area = 0;
  for (const Rect& r : region.rects()) area += r.width() * r.height();
  EXPECT_EQ(area, 5 * 5 + 10 * 10);
  ExpectPixel(*out.last_frame_, 2, 2, 0x00ff00);
  ExpectPixel(*out.last_frame_, 305, 205, 0x0000ff);

  // Windows on the screen count too: mapping one, and drawing into it.
  const Window window = client_->MapWindow(100, 100, 20, 20, 0x00ffff);
  CaptureChange(grabber.get(), &out);
  ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS);
  EXPECT_TRUE(
      Rect::MakeXYWH(100, 100, 20, 20).Contains(out.last_frame_->updated_region().Bounds()));
  EXPECT_FALSE(out.last_frame_->updated_region().IsEmpty());
  ExpectPixel(*out.last_frame_, 110, 110, 0x00ffff);
  client_->FillWindow(window, 5, 5, 2, 2, 0xff00ff);
  CaptureChange(grabber.get(), &out);
  ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS);
  EXPECT_EQ(out.last_frame_->updated_region().Bounds(), Rect::MakeXYWH(105, 105, 2, 2));
  ExpectPixel(*out.last_frame_, 106, 106, 0xff00ff);
  grabber->CaptureFrame();
  EXPECT_TRUE(out.last_frame_->updated_region().IsEmpty());
  ExpectPixel(*out.last_frame_, 106, 106, 0xff00ff);
  ExpectPixel(*out.last_frame_, 2, 2, 0x00ff00);
}

TEST_F(DesktopTest, WithoutChangeDetectionEveryFrameIsWhollyChanged) {
  StartServer(64, 48);
  auto grabber = ScreenGrabber::Create(Options(/*damage=*/false));
  ASSERT_TRUE(grabber);
  FrameCollector out;
  grabber->Start(&out);
  for (int i = 0; i < 2; ++i) {
    grabber->CaptureFrame();
    ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS);
    EXPECT_EQ(out.last_frame_->updated_region().Bounds(), Rect::MakeXYWH(0, 0, 64, 48));
  }
}

// The wait for a change ends when something is drawn, not at its deadline;
// without a change, or without change detection, at the deadline; and at
// once when the server is gone.
TEST_F(DesktopTest, WaitForChangeWakesOnDrawingAndOtherwiseAtTheDeadline) {
  using Clock = std::chrono::steady_clock;
  const auto in = [](std::chrono::milliseconds ms) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               (Clock::now() + ms).time_since_epoch())
        .count();
  };
  const auto ms_since = [](Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  StartServer(64, 48);
  for (const bool damage : {true, false}) {
    SCOPED_TRACE(damage ? "with XDamage" : "without");
    auto grabber = ScreenGrabber::Create(Options(damage));
    ASSERT_TRUE(grabber);
    FrameCollector out;
    grabber->Start(&out);
    grabber->CaptureFrame();  // the first frame, wholly changed

    auto start = Clock::now();
    EXPECT_FALSE(grabber->WaitForChange(in(std::chrono::milliseconds(150))));
    EXPECT_GE(ms_since(start), 140);

    start = Clock::now();
    std::thread painter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client_->FillRect(3, 4, 5, 6, 0x123456);
    });
    const bool woke = grabber->WaitForChange(in(std::chrono::milliseconds(1500)));
    const auto waited = ms_since(start);
    painter.join();
    if (damage) {
      EXPECT_TRUE(woke);
      EXPECT_LT(waited, 1000);
      CaptureChange(grabber.get(), &out);
      ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS);
      EXPECT_EQ(out.last_frame_->updated_region().Bounds(), Rect::MakeXYWH(3, 4, 5, 6));
    } else {
      EXPECT_FALSE(woke);
      EXPECT_GE(waited, 1400);
    }
  }

  FrameCollector out;
  auto grabber = StartGrabbing(&out);
  ASSERT_TRUE(grabber);
  client_.reset();
  xvfb_->Kill();
  const auto start = Clock::now();
  grabber->WaitForChange(in(std::chrono::milliseconds(3000)));
  EXPECT_LT(ms_since(start), 2000) << "a lost server ends the wait";
  grabber->CaptureFrame();
  EXPECT_EQ(out.last_result_, ScreenGrabber::Result::ERROR_PERMANENT);
}

TEST_F(DesktopTest, FrameKeptByReceiverIsNotOverwrittenByLaterGrabs) {
  StartServer(64, 48);
  client_->FillRect(0, 0, 64, 48, 0x112233);
  FrameCollector out;
  auto grabber = StartGrabbing(&out);
  ASSERT_TRUE(grabber);
  std::unique_ptr<Frame> kept = std::move(out.last_frame_);
  ASSERT_TRUE(kept);
  client_->FillRect(0, 0, 64, 48, 0x445566);
  CaptureChange(grabber.get(), &out);
  ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS);
  ExpectPixel(*out.last_frame_, 1, 1, 0x445566);
  ExpectPixel(*kept, 1, 1, 0x112233);
  // The frame may even outlive its grabber.
  grabber.reset();
  ExpectPixel(*kept, 63, 47, 0x112233);
}

// A grab reads only the rows changed since its image was last read. With
// frames held for a while, each image misses a different set of changes:
// every frame must still show the whole screen as it is. The changes are
// drawn in a known order into a model of the screen: near rows, far-apart
// rows, more separate places than a grab reads one by one, the whole screen.
TEST_F(DesktopTest, EveryFrameShowsTheWholeScreenWhileImagesTakeTurns) {
  constexpr int kW = 200, kH = 600;
  StartServer(kW, kH);
  std::vector<uint32_t> model(static_cast<size_t>(kW) * kH, 0x000000);
  const auto fill = [&](int x, int y, int w, int h, uint32_t rgb) {
    client_->FillRect(x, y, w, h, rgb);
    for (int yy = y; yy < std::min(y + h, kH); ++yy)
      std::fill_n(model.begin() + static_cast<ptrdiff_t>(yy) * kW + x, std::min(w, kW - x), rgb);
  };
  fill(0, 0, kW, kH, 0x203040);
  client_->Sync();
  FrameCollector out;
  auto grabber = StartGrabbing(&out);
  ASSERT_TRUE(grabber);
  ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS);

  std::vector<std::unique_ptr<Frame>> held;
  uint32_t colour = 0x010101;
  for (int step = 0; step < 40; ++step) {
    colour = (colour * 2654435761u + 0x9e3779b9u) & 0xffffff;
    switch (step % 5) {
      case 0:  // one small change
        fill((step * 37) % (kW - 10), (step * 53) % (kH - 10), 10, 10, colour);
        break;
      case 1:  // two changes a few rows apart: read as one band
        fill(5, 100 + step, 20, 3, colour);
        fill(150, 120 + step, 20, 3, colour ^ 0xffffff);
        break;
      case 2:  // far apart: top and bottom rows
        fill(0, 0, kW, 1, colour);
        fill(kW - 1, kH - 1, 1, 1, colour ^ 0x00ff00);
        break;
      case 3:  // more separate places than bands a grab reads
        for (int i = 0; i < 12; ++i) fill(i * 15, i * 48 + step % 7, 4, 2, colour + i);
        break;
      case 4:  // the whole screen, every fourth time
        if (step % 20 == 4)
          fill(0, 0, kW, kH, colour);
        else
          fill(kW / 2, kH / 2, 1, 1, colour);
        break;
    }
    client_->Sync();
    CaptureChange(grabber.get(), &out);
    ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS) << "step " << step;
    const Frame& frame = *out.last_frame_;
    int wrong = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const uint8_t* p = frame.PixelAt(x, y);
        const uint32_t rgb = model[static_cast<size_t>(y) * kW + x];
        if (p[0] != (rgb & 0xff) || p[1] != ((rgb >> 8) & 0xff) || p[2] != (rgb >> 16)) {
          if (wrong++ == 0)
            ADD_FAILURE() << "step " << step << ": first wrong pixel " << x << "," << y;
        }
      }
    }
    ASSERT_EQ(wrong, 0) << "step " << step;
    // Hold up to three frames for a varying time, so that the grabber's
    // images come round in changing orders.
    held.push_back(std::move(out.last_frame_));
    while (held.size() > static_cast<size_t>(step % 4)) held.erase(held.begin());
  }
}

TEST_F(DesktopTest, ScreenSizeChangeGivesFramesOfTheNewSize) {
  StartServer(320, 240);
  FrameCollector out;
  auto grabber = StartGrabbing(&out);
  ASSERT_TRUE(grabber);
  ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS);
  out.last_frame_.reset();

  ASSERT_TRUE(client_->SetScreenSize(201, 151));
  client_->FillRect(0, 0, 201, 151, 0x0a0b0c);
  ASSERT_TRUE(WaitFor([&] {
    grabber->CaptureFrame();
    return out.last_result_ == ScreenGrabber::Result::SUCCESS &&
           out.last_frame_->size() == Size{201, 151};
  }));
  EXPECT_EQ(out.last_frame_->updated_region().Bounds(), Rect::MakeXYWH(0, 0, 201, 151));
  ExpectPixel(*out.last_frame_, 200, 150, 0x0a0b0c);
}

TEST_F(DesktopTest, ServerGoingAwayIsAPermanentErrorNotAnExit) {
  StartServer(64, 48);
  auto grabber = ScreenGrabber::Create(Options());
  ASSERT_TRUE(grabber);
  auto monitor = CursorMonitor::Create(Options());
  ASSERT_TRUE(monitor);
  auto screen = PrimaryScreen::Create(xvfb_->display());
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->GetSize(), (Size{64, 48}));
  FrameCollector out;
  grabber->Start(&out);
  CursorCollector cursors;
  monitor->Init(&cursors, CursorMonitor::Mode::SHAPE_ONLY);

  client_.reset();
  xvfb_->Kill();
  grabber->CaptureFrame();
  grabber->CaptureFrame();
  EXPECT_EQ(out.last_result_, ScreenGrabber::Result::ERROR_PERMANENT);
  EXPECT_FALSE(out.last_frame_);
  monitor->Capture();
  monitor->Capture();
  EXPECT_EQ(screen->GetSize(), (Size{64, 48})) << "the last known size stays";
}

TEST_F(DesktopTest, NoDisplayIsAClearError) {
  // A display no server has. Test servers take the lowest free numbers, so
  // a number this test gave back could be taken at once by a test running
  // beside it (that made this test fail under ctest -j2).
  const std::string gone = ":4999";
  ASSERT_NE(access("/tmp/.X11-unix/X4999", F_OK), 0) << "a server runs on " << gone;
  struct Case {
    std::string display;
    std::string expected;
  };
  for (const Case& c : {Case{gone, "cannot open X display \"" + gone + "\""},
                        Case{"", "no X display: DISPLAY is not set"}}) {
    unsetenv("DISPLAY");
    CaptureOptions options;
    options.display_name = c.display;
    std::string error;
    EXPECT_FALSE(ScreenGrabber::Create(options, &error));
    EXPECT_EQ(error, c.expected);
    error.clear();
    EXPECT_FALSE(CursorMonitor::Create(options, &error));
    EXPECT_EQ(error, c.expected);
    error.clear();
    EXPECT_FALSE(PrimaryScreen::Create(c.display, &error));
    EXPECT_EQ(error, c.expected);
  }
}

TEST_F(DesktopTest, CursorShapeChangesAreReportedOnceWithHotspotAndPixels) {
  StartServer(64, 48);
  std::string error;
  auto monitor = CursorMonitor::Create(Options(), &error);
  ASSERT_TRUE(monitor) << error;
  CursorCollector out;
  monitor->Init(&out, CursorMonitor::Mode::SHAPE_ONLY);

  monitor->Capture();
  ASSERT_EQ(out.cursors_.size(), 1u) << "the first pass reports the shape in force";
  ASSERT_TRUE(out.cursors_[0]->image());
  EXPECT_FALSE(out.cursors_[0]->image()->size().IsEmpty());
  monitor->Capture();
  EXPECT_EQ(out.cursors_.size(), 1u) << "no change, no report";

  // 4x3, premultiplied ARGB: opaque colours, a half-transparent pixel and a
  // fully transparent one.
  const uint32_t argb[12] = {0xffff0000, 0xff00ff00, 0xff0000ff, 0xffffffff,
                             0x80402010, 0x00000000, 0xff123456, 0xff000000,
                             0xff010203, 0xff040506, 0xff070809, 0xff0a0b0c};
  client_->SetRootCursor(4, 3, argb, 2, 1);
  ASSERT_TRUE(WaitFor([&] {
    monitor->Capture();
    return out.cursors_.size() == 2;
  }));
  const MouseCursor& cursor = *out.cursors_[1];
  EXPECT_EQ(cursor.hotspot(), (Point{2, 1}));
  ASSERT_EQ(cursor.image()->size(), (Size{4, 3}));
  EXPECT_EQ(cursor.image()->stride(), 16) << "rows are packed";
  for (int i = 0; i < 12; ++i) {
    const uint8_t* p = cursor.image()->data() + i * 4;
    const uint32_t got = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    EXPECT_EQ(got, argb[i]) << "pixel " << i;
  }
  monitor->Capture();
  EXPECT_EQ(out.cursors_.size(), 2u);

  const uint32_t other[1] = {0xff00ff00};
  client_->SetRootCursor(1, 1, other, 0, 0);
  ASSERT_TRUE(WaitFor([&] {
    monitor->Capture();
    return out.cursors_.size() == 3;
  }));
  EXPECT_EQ(out.cursors_[2]->image()->size(), (Size{1, 1}));
}

TEST_F(DesktopTest, PrimaryScreenSizeFollowsTheOutputMode) {
  StartServer(641, 479);
  std::string error;
  auto screen = PrimaryScreen::Create(xvfb_->display(), &error);
  ASSERT_TRUE(screen) << error;
  EXPECT_EQ(screen->GetSize(), (Size{641, 479}));
  ASSERT_TRUE(client_->SetOutputMode(320, 200));
  EXPECT_TRUE(WaitFor([&] {
    return screen->GetSize() == Size{320, 200};
  })) << "got "
      << screen->GetSize().width << "x" << screen->GetSize().height;
}

// Capture takes the primary monitor's rectangle, and follows it when the
// monitor moves or changes size.
TEST_F(DesktopTest, CaptureFollowsThePrimaryMonitor) {
  StartServer(400, 200);
  client_->FillRect(0, 0, 200, 200, 0x110000);
  client_->FillRect(200, 0, 200, 200, 0x002200);
  ASSERT_TRUE(client_->SetPrimaryMonitor(200, 0, 200, 200));
  FrameCollector out;
  auto grabber = StartGrabbing(&out);
  ASSERT_TRUE(grabber);
  ASSERT_EQ(out.last_result_, ScreenGrabber::Result::SUCCESS);
  ASSERT_EQ(out.last_frame_->size(), (Size{200, 200}));
  ExpectPixel(*out.last_frame_, 0, 0, 0x002200);
  ExpectPixel(*out.last_frame_, 199, 199, 0x002200);

  ASSERT_TRUE(client_->SetPrimaryMonitor(50, 20, 100, 80));
  ASSERT_TRUE(WaitFor([&] {
    grabber->CaptureFrame();
    return out.last_result_ == ScreenGrabber::Result::SUCCESS &&
           out.last_frame_->size() == Size{100, 80};
  })) << "result "
      << static_cast<int>(out.last_result_) << ", "
      << (out.last_frame_ ? out.last_frame_->size().width : -1) << "x"
      << (out.last_frame_ ? out.last_frame_->size().height : -1);
  ExpectPixel(*out.last_frame_, 0, 0, 0x110000);
  ExpectPixel(*out.last_frame_, 99, 79, 0x110000);
}

}  // namespace
}  // namespace deskhelp::desktop
