/*
 * Allocates I420 pictures, recycles them through a pool and gathers timing figures for the frame
 * path. A pooled picture is lent out as a shared_ptr whose deleter sends it back to state held
 * jointly by the pool and its outstanding buffers, so a buffer may be released after the pool is
 * gone. The statistics are independent of the pool: Record and Count add to one process-wide
 * window under its mutex, and the call that finds the window at least five seconds old turns it
 * into a log line, written after unlocking.
 */
#include "rtc/video_frame.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/logging.h"

namespace deskhelp::rtcengine {

std::shared_ptr<I420Buffer> I420Buffer::Create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  return std::make_shared<I420Buffer>(width, height);
}

I420Buffer::I420Buffer(int width, int height)
    : width_(width > 0 ? width : 0), height_(height > 0 ? height : 0) {
  // For 5x3 the luma stride is 8 and the two chroma rows call for four luma rows, 32 bytes; each
  // chroma plane is 4 x 2 = 8 bytes, so 48 in all. A dimension clamped to 0 gives an empty buffer.
  data_.resize(SizeY() + 2 * SizeUV());
}

// State that outlives the pool while buffers are still out.
struct I420BufferPool::Shared {
  std::mutex mutex;
  bool open = true;
  int width = 0;
  int height = 0;
  uint64_t generation = 0;  // advances with each new size
  size_t max_buffers = 0;
  size_t owned = 0;                               // kept + handed out
  std::vector<std::unique_ptr<I420Buffer>> free;  // released, ready for reuse

  // A released buffer comes back unless the pool is gone or the size
  // changed since it was made.
  void Release(I420Buffer* buffer, uint64_t made_in) {
    // Declared before the lock and so destroyed after it: a buffer that is turned away is freed
    // with the mutex already released.
    std::unique_ptr<I420Buffer> owned_buffer(buffer);
    std::lock_guard lock(mutex);
    if (!open || made_in != generation) return;  // freed here, outside the pool
    free.push_back(std::move(owned_buffer));
  }
};

I420BufferPool::I420BufferPool(size_t max_buffers) : shared_(std::make_shared<Shared>()) {
  shared_->max_buffers = max_buffers;
}

I420BufferPool::~I420BufferPool() {
  std::lock_guard lock(shared_->mutex);
  shared_->open = false;
  shared_->free.clear();
}

std::shared_ptr<I420Buffer> I420BufferPool::Get(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  std::unique_ptr<I420Buffer> buffer;
  bool pooled = false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    // The generation, not the size, decides whether a buffer may return. Going from size A to B
    // and back to A makes generations 1, 2 and 3, so a buffer of the first A is freed on release;
    // keeping it would exceed `owned`, which restarted at 0.
    if (width != shared_->width || height != shared_->height) {
      shared_->width = width;
      shared_->height = height;
      ++shared_->generation;
      shared_->free.clear();
      shared_->owned = 0;  // buffers of the old size are freed on release
    }
    generation = shared_->generation;
    if (!shared_->free.empty()) {
      buffer = std::move(shared_->free.back());
      shared_->free.pop_back();
      pooled = true;
    } else if (shared_->owned < shared_->max_buffers) {
      // The slot is claimed under the lock, before the allocation below. With a limit of 4 and all
      // four handed out, a fifth request leaves `pooled` false and gets a buffer with the ordinary
      // deleter.
      ++shared_->owned;
      pooled = true;
    }
  }
  // Allocating and zero-filling a large picture happens unlocked, so releases on other threads
  // need not wait for it.
  if (!buffer) buffer = std::make_unique<I420Buffer>(width, height);
  if (!pooled) return std::shared_ptr<I420Buffer>(std::move(buffer));
  return std::shared_ptr<I420Buffer>(buffer.release(),
                                     [shared = shared_, generation](I420Buffer* released) {
                                       shared->Release(released, generation);
                                     });
}

size_t I420BufferPool::OwnedCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->owned;
}

}  // namespace deskhelp::rtcengine

namespace deskhelp::rtcengine {
namespace {

constexpr int64_t kStatsWindowNs = 5'000'000'000;
constexpr const char* kStageNames[FrameStats::kStageCount] = {"grab",  "convert", "copy",
                                                              "queue", "encode",  "pay"};

std::atomic<bool>& StatsEnabled() {
  // The environment is read once, on the first call; after that only the stored flag counts.
  static std::atomic<bool> enabled{[] {
    const char* value = std::getenv("DESKHELP_FRAME_STATS");
    return value && std::strcmp(value, "1") == 0;
  }()};
  return enabled;
}

struct StatsWindow {
  std::mutex mutex;
  int64_t start_ns = 0;  // 0: no window open
  std::array<std::vector<int64_t>, FrameStats::kStageCount> samples;
  std::array<int64_t, FrameStats::kCounterCount> counters{};

  // Formats the window and opens the next one; mutex held.
  std::string TakeLocked(double seconds) {
    auto count = [this](FrameStats::Counter c) { return static_cast<long long>(counters[c]); };
    const long long captured = count(FrameStats::kCaptured);
    char text[256];
    // `dropped` is held at 0 because a picture captured just before a window closes may reach the
    // encoder in the next one. converted_kpx is an average per captured picture: 4,147,200 pixels
    // over 2 pictures prints 2074.
    std::snprintf(text, sizeof text,
                  "Frame stats: window_s=%.2f passes=%lld changed=%lld captured=%lld "
                  "encoder_in=%lld sent=%lld dropped=%lld converted_kpx=%.0f",
                  seconds, count(FrameStats::kPasses), count(FrameStats::kChanged), captured,
                  count(FrameStats::kEncoderIn), count(FrameStats::kSent),
                  std::max(0LL, captured - count(FrameStats::kEncoderIn)),
                  captured ? count(FrameStats::kConvertedPixels) / 1000.0 / captured : 0.0);
    std::string line = text;
    for (int stage = 0; stage < FrameStats::kStageCount; ++stage) {
      std::vector<int64_t>& values = samples[stage];
      double mean = 0, p95 = 0;
      if (!values.empty()) {
        int64_t sum = 0;
        for (int64_t v : values) sum += v;
        mean = static_cast<double>(sum) / values.size() / 1e6;
        // Index of the 95th percentile, ceil(0.95 n) - 1: 20 samples give 18, the 19th smallest,
        // and a single sample gives 0. nth_element reorders the samples, which are cleared right
        // after.
        const size_t rank = (values.size() * 95 + 99) / 100 - 1;
        std::nth_element(values.begin(), values.begin() + rank, values.end());
        p95 = values[rank] / 1e6;
      }
      std::snprintf(text, sizeof text, " %s_mean_ms=%.3f %s_p95_ms=%.3f", kStageNames[stage], mean,
                    kStageNames[stage], p95);
      line += text;
      values.clear();
    }
    counters.fill(0);
    start_ns = 0;
    return line;
  }

  // Called with the mutex held after each entry: logs once the window is
  // full. Returns the line to log outside the lock, or "".
  std::string MaybeTakeLocked(int64_t now_ns) {
    if (start_ns == 0) {
      start_ns = now_ns;
      return "";
    }
    // Only a new entry can close a window, so after a quiet spell it may run well past five
    // seconds; the real length is what gets printed.
    if (now_ns - start_ns < kStatsWindowNs) return "";
    return TakeLocked((now_ns - start_ns) / 1e9);
  }
};

StatsWindow& Window() {
  static StatsWindow* window = new StatsWindow();  // used until the process ends
  return *window;
}

}  // namespace

bool FrameStats::Enabled() { return StatsEnabled().load(std::memory_order_relaxed); }

int64_t FrameStats::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FrameStats::Record(Stage stage, int64_t ns) {
  if (!Enabled() || stage < 0 || stage >= kStageCount) return;
  // Read before the lock is taken, so it can be slightly older than a window start set by another
  // thread; the negative difference just leaves the window open.
  const int64_t now = NowNs();
  std::string line;
  {
    StatsWindow& window = Window();
    std::lock_guard lock(window.mutex);
    window.samples[stage].push_back(ns);
    line = window.MaybeTakeLocked(now);
  }
  if (!line.empty()) DH_LOG(INFO) << line;
}

void FrameStats::Count(Counter counter, int64_t n) {
  if (!Enabled() || counter < 0 || counter >= kCounterCount) return;
  const int64_t now = NowNs();
  std::string line;
  {
    StatsWindow& window = Window();
    std::lock_guard lock(window.mutex);
    window.counters[counter] += n;
    line = window.MaybeTakeLocked(now);
  }
  if (!line.empty()) DH_LOG(INFO) << line;
}

// `seconds` is only printed, not measured, and the call works even while recording is off.
std::string FrameStats::TakeReport(double seconds) {
  StatsWindow& window = Window();
  std::lock_guard lock(window.mutex);
  return window.TakeLocked(seconds);
}

void FrameStats::SetEnabledForTesting(bool enabled) { StatsEnabled().store(enabled); }

}  // namespace deskhelp::rtcengine
