// A capture source for engine tests: grey frames of one size from a thread
// of its own, about 30 a second, like a screen that keeps changing. After
// each frame it runs `after_frame` on that thread, the way a host component
// sends cursor reports from its capture thread; Stop joins the thread, and
// the thread always finishes the frame it is on (callback included) first.
// On demand it is a still screen instead: a frame only for each Change and
// each refresh request.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "rtc/video_capturer.h"
#include "rtc/video_frame.h"

namespace deskhelp::test {

// The engine's types, which these fakes stand in for or drive.
using namespace rtcengine;

class SyntheticCapturer : public VideoCapturer {
 public:
  SyntheticCapturer(int width, int height, std::function<void()> after_frame = nullptr)
      : width_(width), height_(height), after_frame_(std::move(after_frame)) {
    SetSupportedFormats({{width, height, VideoFormat::FpsToInterval(30), FOURCC_I420}});
  }
  ~SyntheticCapturer() override { Stop(); }

  CaptureState Start(const VideoFormat&) override {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return CS_RUNNING;
    stop_ = false;
    SetCaptureState(CS_RUNNING);
    thread_ = std::thread([this] { Run(); });
    return CS_RUNNING;
  }
  void Stop() override {
    std::lock_guard lock(mutex_);
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    SetCaptureState(CS_STOPPED);
  }
  bool IsRunning() override { return capture_state() == CS_RUNNING; }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) override {
    fourccs->push_back(FOURCC_I420);
    return true;
  }
  // Before Start: the size hint it gives (none by default), and whether it
  // is a still screen that sends frames only on demand.
  void SetSizeHint(int width, int height) {
    hint_width_ = width;
    hint_height_ = height;
  }
  void SetOnDemand() { on_demand_ = true; }
  bool GetFrameSizeHint(int* width, int* height) const override {
    if (hint_width_ <= 0) return false;
    *width = hint_width_;
    *height = hint_height_;
    return true;
  }
  // On demand: the screen changes size, shown with the next change.
  void Resize(int width, int height) {
    std::lock_guard lock(send_mutex_);
    width_ = width;
    height_ = height;
  }
  // On demand: the screen changes to every pixel at `level`, one frame.
  void Change(uint8_t level) {
    level_ = level;
    Send(level);
  }
  void RequestRefreshFrame() override {
    if (on_demand_) Send(level_.load());
  }

 private:
  void Send(uint8_t level) {
    std::lock_guard lock(send_mutex_);
    if (!IsRunning()) return;
    auto buffer = I420Buffer::Create(width_, height_);
    if (!buffer) return;
    std::fill(buffer->MutableDataY(), buffer->MutableDataY() + buffer->size(), level);
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    OnFrame(VideoFrame(buffer, std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
            width_, height_);
  }
  void Run() {
    if (on_demand_) return;
    for (;;) {
      Send(128);
      if (after_frame_) after_frame_();
      if (stop_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  }

  int width_;   // guarded by send_mutex_ once started
  int height_;  // guarded by send_mutex_ once started
  const std::function<void()> after_frame_;
  int hint_width_ = 0;
  int hint_height_ = 0;
  bool on_demand_ = false;
  std::atomic<uint8_t> level_{128};
  std::mutex send_mutex_;  // one frame at a time
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace deskhelp::test
