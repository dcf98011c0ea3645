#include "rtc/video_frame.h"

#include <mutex>

namespace deskhelp::rtcengine {

std::shared_ptr<I420Buffer> I420Buffer::Create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  return std::make_shared<I420Buffer>(width, height);
}

I420Buffer::I420Buffer(int width, int height)
    : width_(width > 0 ? width : 0), height_(height > 0 ? height : 0) {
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
      ++shared_->owned;
      pooled = true;
    }
  }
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
