#include "capture/desktopcapturer.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/logging.h"

namespace deskhelp {
namespace {

constexpr int64_t kUnchangedFramesWindowNs = 5'000'000'000;
// I420 buffers Prepare fills, of the converter's six.
constexpr int kPreparedBuffers = 3;
// Between the starts of two capture passes when the capture format sets no
// frame rate.
constexpr int64_t kDefaultPassIntervalNs = 1'000'000'000 / 60;
// Within this time of the supporter's input, small changes go at the full
// rate (PassPacer).
constexpr std::chrono::milliseconds kInteractionWindow{500};

// CLOCK_MONOTONIC: the clock of the pass deadlines, and of steady_clock,
// which the engine's frame-rate limit uses.
int64_t TimeNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * rtcengine::kNumNanosecsPerSec + now.tv_nsec;
}

int64_t TimeMicros() { return TimeNanos() / 1000; }

std::chrono::steady_clock::time_point SteadyAt(int64_t monotonic_ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monotonic_ns));
}

}  // namespace

ScreenCapturer::ScreenCapturer() : ScreenCapturer(desktop::CaptureOptions::CreateDefault()) {}

ScreenCapturer::ScreenCapturer(desktop::CaptureOptions options) {
  options.set_detect_updated_region(true);
  std::string error;
  desktop_capturer_ = desktop::ScreenGrabber::Create(options, &error);
  if (desktop_capturer_) {
    desktop::SourceList sources;
    if (desktop_capturer_->GetSourceList(&sources) && !sources.empty()) {
      desktop_capturer_->SelectSource(sources.front().id);
    }
    if (!desktop_capturer_->GetFrameSize(&size_hint_width_, &size_hint_height_))
      size_hint_width_ = size_hint_height_ = 0;
  } else {
    DH_LOG(ERROR) << "ScreenCapturer: no screen grabber: " << error;
  }

  cursor_monitor_ = desktop::CursorMonitor::Create(options, &error);
  if (cursor_monitor_) {
    cursor_monitor_->Init(this, desktop::CursorMonitor::Mode::SHAPE_ONLY);
  } else if (desktop_capturer_) {
    DH_LOG(WARNING) << "ScreenCapturer: no cursor monitor: " << error;
  }

  SetSupportedFormats({rtcengine::VideoFormat{1920, 1080, rtcengine::VideoFormat::FpsToInterval(60),
                                              rtcengine::FOURCC_I420}});
}

ScreenCapturer::~ScreenCapturer() {
  {
    std::lock_guard lock(start_stop_mutex_);
    StopThread();
  }
  cursor_monitor_.reset();
  desktop_capturer_.reset();
}

void ScreenCapturer::SetCursorObserver(CursorObserver* observer) { cursor_observer_ = observer; }

void ScreenCapturer::SetInputActivity(std::shared_ptr<InputActivity> activity) {
  input_activity_ = std::move(activity);
}

rtcengine::CaptureState ScreenCapturer::Start(const rtcengine::VideoFormat& format) {
  std::lock_guard lock(start_stop_mutex_);
  if (!desktop_capturer_) {
    DH_LOG(ERROR) << "ScreenCapturer: cannot start without a screen grabber";
    return rtcengine::CS_FAILED;
  }
  if (thread_.joinable()) return rtcengine::CS_RUNNING;

  rtcengine::VideoFormat best;
  if (GetBestCaptureFormat(format, &best)) SetCaptureFormat(&best);
  SetCaptureState(rtcengine::CS_RUNNING);
  if (start_time_ == 0) start_time_ = TimeNanos();
  running_.store(true);
  // The grabber has its callback before the thread can ask for a frame.
  desktop_capturer_->Start(this);
  thread_ = std::thread(&ScreenCapturer::Run, this);
  return rtcengine::CS_RUNNING;
}

void ScreenCapturer::Prepare() {
  std::lock_guard lock(start_stop_mutex_);
  if (!desktop_capturer_ || thread_.joinable()) return;
  preparing_ = true;
  desktop_capturer_->Start(this);
  desktop_capturer_->CaptureFrame();
  preparing_ = false;
}

void ScreenCapturer::Stop() {
  std::lock_guard lock(start_stop_mutex_);
  StopThread();
  SetCaptureFormat(nullptr);
}

void ScreenCapturer::StopThread() {
  SetCaptureState(rtcengine::CS_STOPPED);
  running_.store(false);
  if (thread_.joinable()) thread_.join();
}

bool ScreenCapturer::IsRunning() { return running_.load(); }

bool ScreenCapturer::IsScreencast() const { return true; }

bool ScreenCapturer::GetFrameSizeHint(int* width, int* height) const {
  if (size_hint_width_ <= 0 || size_hint_height_ <= 0) return false;
  *width = size_hint_width_;
  *height = size_hint_height_;
  return true;
}

bool ScreenCapturer::GetPreferredFourccs(std::vector<uint32_t>* fourccs) {
  fourccs->push_back(rtcengine::FOURCC_I420);
  return true;
}

void ScreenCapturer::Run() {
  pthread_setname_np(pthread_self(), "capture");  // for thread listings
  DH_LOG(INFO) << "ScreenCapturer:Run start";
  int64_t interval_ns = kDefaultPassIntervalNs;
  if (const rtcengine::VideoFormat* format = GetCaptureFormat(); format && format->interval_ns > 0)
    interval_ns = format->interval_ns;
  // A pass follows a change on the screen at once, so a picture waits
  // neither for a fixed tick nor falls between two of them (60 updates a
  // second seen through an unsynchronised 60 Hz grid lose some). Passes are
  // still at least 3/4 of a period apart (the frame-rate limit), longer
  // after a small change (PassPacer), and at most a period (the cursor,
  // refresh requests, a still screen's first frames); deadlines are
  // absolute, so the time a pass takes does not stretch the period.
  int64_t start_ns = TimeNanos();
  while (IsRunning()) {
    if (rtcengine::FrameStats::Enabled()) {
      pass_start_ns_ = rtcengine::FrameStats::NowNs();
      rtcengine::FrameStats::Count(rtcengine::FrameStats::kPasses);
    }
    sent_ = PassPacer::Sent::kNothing;
    desktop_capturer_->CaptureFrame();
    if (cursor_monitor_) cursor_monitor_->Capture();
    // Only a small change's pace depends on input.
    const bool interacting = sent_ == PassPacer::Sent::kSmallChange && input_activity_ &&
                             input_activity_->Recent(kInteractionWindow);
    const int64_t min_gap_ns = pacer_.MinGap(sent_, start_ns, interacting, interval_ns);
    const int64_t max_gap_ns = std::max(min_gap_ns, interval_ns);
    const int64_t now_ns = TimeNanos();
    // After a pass that overran a whole period, start afresh from now rather
    // than run passes back to back to catch up.
    if (now_ns - start_ns > max_gap_ns) start_ns = now_ns;
    desktop::SleepUntil(start_ns + interval_ns * 3 / 4);
    if (min_gap_ns > interval_ns * 3 / 4) {
      // A small change holds the next pass back; input meanwhile ends the
      // wait, so that its reaction goes at once.
      if (input_activity_) {
        input_activity_->SleepUntil(SteadyAt(start_ns + min_gap_ns));
      } else {
        desktop::SleepUntil(start_ns + min_gap_ns);
      }
    }
    desktop_capturer_->WaitForChange(start_ns + max_gap_ns);
    start_ns = TimeNanos();
  }
  DH_LOG(INFO) << "ScreenCapturer:Run exit";
}

void ScreenCapturer::OnCaptureResult(desktop::ScreenGrabber::Result result,
                                     std::unique_ptr<desktop::Frame> frame) {
  if (!(IsRunning() || preparing_) || result != desktop::ScreenGrabber::Result::SUCCESS || !frame)
    return;
  // Every frame's changes, also of frames not sent, so that a reused
  // buffer can be brought up to date.
  converter_.AddChanges(frame->size(), frame->updated_region());
  if (preparing_) {
    // Into as many buffers as a session's start holds at once (the picture
    // being encoded, the encoder's previous one, the queues'), so that the
    // next pictures reuse them.
    std::shared_ptr<rtcengine::I420Buffer> held[kPreparedBuffers];
    for (auto& buffer : held) buffer = converter_.Convert(*frame);
    return;
  }
  const bool stats = rtcengine::FrameStats::Enabled();
  if (stats && !frame->updated_region().IsEmpty()) {
    rtcengine::FrameStats::Record(rtcengine::FrameStats::kGrab,
                                  rtcengine::FrameStats::NowNs() - pass_start_ns_);
  }
  // A refresh is taken by whatever frame goes out next, changed or not.
  const bool refresh = refresh_requested_.exchange(false);
  if (frame->updated_region().IsEmpty() && TimeNanos() - start_time_ > kUnchangedFramesWindowNs &&
      !refresh) {
    return;
  }
  if (stats) rtcengine::FrameStats::Count(rtcengine::FrameStats::kChanged);

  const int width = frame->width();
  const int height = frame->height();
  const int64_t now_us = TimeMicros();
  int adapted_width = 0, adapted_height = 0, crop_width = 0, crop_height = 0, crop_x = 0,
      crop_y = 0;
  int64_t translated_camera_time_us = 0;
  if (!AdaptFrame(width, height, now_us, now_us, &adapted_width, &adapted_height, &crop_width,
                  &crop_height, &crop_x, &crop_y, &translated_camera_time_us)) {
    if (refresh) refresh_requested_.store(true);  // the rate limit took this one
    return;
  }

  const int64_t convert_start = stats ? rtcengine::FrameStats::NowNs() : 0;
  int64_t converted_pixels = 0;
  std::shared_ptr<rtcengine::I420Buffer> buffer = converter_.Convert(*frame, &converted_pixels);
  if (!buffer) {
    if (refresh) refresh_requested_.store(true);
    return;
  }
  if (stats) {
    rtcengine::FrameStats::Record(rtcengine::FrameStats::kConvert,
                                  rtcengine::FrameStats::NowNs() - convert_start);
    rtcengine::FrameStats::Count(rtcengine::FrameStats::kConvertedPixels, converted_pixels);
    rtcengine::FrameStats::Count(rtcengine::FrameStats::kCaptured);
  }
  int64_t changed_pixels = 0;
  for (const desktop::Rect& rect : frame->updated_region().rects())
    changed_pixels += int64_t{rect.width()} * rect.height();
  if (changed_pixels > 0) {
    sent_ = PassPacer::IsSmall(changed_pixels, width, height) ? PassPacer::Sent::kSmallChange
                                                              : PassPacer::Sent::kLargeChange;
  }
  OnFrame(rtcengine::VideoFrame(std::move(buffer), translated_camera_time_us), width, height);
}

void ScreenCapturer::RequestRefreshFrame() { refresh_requested_.store(true); }

void ScreenCapturer::OnMouseCursor(std::unique_ptr<MouseCursor> cursor) {
  if (cursor_observer_) cursor_observer_->OnMouseCursor(std::move(cursor));
}

}  // namespace deskhelp
