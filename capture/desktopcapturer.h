// The host's video source: grabs the primary screen on a thread of its own,
// about sixty times a second at most (fewer while only small parts of it
// change and the supporter's input is not driving it), and hands each frame
// worth sending to the engine as I420. Beside the screen it watches
// the cursor's shape and passes each new shape to its CursorObserver.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/cursor_observer.h"
#include "capture/damage_converter.h"
#include "capture/input_activity.h"
#include "capture/pass_pacer.h"
#include "desktop/capture_options.h"
#include "desktop/cursor_monitor.h"
#include "desktop/screen_grabber.h"
#include "rtc/video_capturer.h"

namespace deskhelp {

class ScreenCapturer : public rtcengine::VideoCapturer,
                       public desktop::ScreenGrabber::Callback,
                       public desktop::CursorMonitor::Callback {
 public:
  // Grabs the display DISPLAY names.
  ScreenCapturer();
  // Grabs the display `options` name (tests, benchmarks).
  explicit ScreenCapturer(desktop::CaptureOptions options);
  // Stops the capture thread first, then drops the cursor monitor, then the
  // grabber.
  ~ScreenCapturer() override;

  // Set once, before the capturer is handed to the engine.
  void SetCursorObserver(CursorObserver* observer);
  // Set once, before the capturer is handed to the engine: the supporter's
  // input, after which small changes go at the full rate. Without it they
  // always go at the reduced rate.
  void SetInputActivity(std::shared_ptr<InputActivity> activity);

  // Grabs and converts one picture without sending it, so that the first
  // picture after Start does not wait for fresh memory: the shared image and
  // the I420 buffers (about 100 ms at 1080p on a cold process). Before
  // Start, on the thread that made the capturer.
  void Prepare();

  // Starts the capture thread. CS_FAILED when no screen grabber could be
  // made (no display); the capturer then stays stopped.
  rtcengine::CaptureState Start(const rtcengine::VideoFormat& format) override;
  // Returns once the capture thread has ended.
  void Stop() override;
  bool IsRunning() override;
  bool IsScreencast() const override;
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) override;
  // The next pass sends a frame even if the screen is still. Any thread.
  void RequestRefreshFrame() override;
  // The screen's size when the capturer was made. Any thread.
  bool GetFrameSizeHint(int* width, int* height) const override;

 private:
  void Run();
  void StopThread();

  // desktop::ScreenGrabber::Callback, on the capture thread.
  void OnCaptureResult(desktop::ScreenGrabber::Result result,
                       std::unique_ptr<desktop::Frame> frame) override;
  // desktop::CursorMonitor::Callback, on the capture thread.
  void OnMouseCursor(std::unique_ptr<MouseCursor> cursor) override;

  CursorObserver* cursor_observer_ = nullptr;
  std::shared_ptr<InputActivity> input_activity_;  // set before Start
  // Frames that show no change are still sent during the first five seconds
  // after the first Start, so the receiver gets a picture before anything
  // moves. Set before the capture thread starts.
  int64_t start_time_ = 0;
  // Prepare's pass is under way: its picture is converted, not sent.
  bool preparing_ = false;
  // Set by RequestRefreshFrame, taken by the next frame that goes out.
  std::atomic<bool> refresh_requested_{false};
  std::unique_ptr<desktop::ScreenGrabber> desktop_capturer_;
  std::unique_ptr<desktop::CursorMonitor> cursor_monitor_;
  // Read from the grabber once, before the capture thread owns it.
  int size_hint_width_ = 0;
  int size_hint_height_ = 0;
  // I420 pictures handed to the engine, reused once the encoder is done
  // with them and then converted only where the screen changed (capture
  // thread).
  DamageConverter converter_{6};

  // When the current capture pass began, for the frame statistics (capture
  // thread).
  int64_t pass_start_ns_ = 0;
  // What the current pass sent, and the pace it sets (capture thread).
  PassPacer::Sent sent_ = PassPacer::Sent::kNothing;
  PassPacer pacer_;

  // Read by the capture thread; set and cleared with the capture state.
  std::atomic<bool> running_{false};
  std::mutex start_stop_mutex_;  // Start and Stop may come from any thread
  std::thread thread_;
};

}  // namespace deskhelp
