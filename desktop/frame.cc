/*
 * Rectangle arithmetic for tracking changed areas, and allocation of pixel buffers. Empty
 * rectangles never enter a region, so the bounds are taken over real areas only, and a region
 * without any yields the zero rectangle.
 */
#include "desktop/frame.h"

#include <algorithm>

namespace deskhelp::desktop {

Rect Rect::Intersect(const Rect& other) const {
  Rect r{std::max(left, other.left), std::max(top, other.top), std::min(right, other.right),
         std::min(bottom, other.bottom)};
  // Disjoint inputs give inverted edges: [0,10) and [20,30) yield left 20, right 10. Returning the
  // zero rectangle makes all empty results compare equal.
  if (r.IsEmpty()) return Rect{};
  return r;
}

void Region::AddRect(const Rect& rect) {
  if (rect.IsEmpty()) return;
  rects_.push_back(rect);
}

Rect Region::Bounds() const {
  if (rects_.empty()) return Rect{};
  Rect b = rects_.front();
  for (const Rect& r : rects_) {
    b.left = std::min(b.left, r.left);
    b.top = std::min(b.top, r.top);
    b.right = std::max(b.right, r.right);
    b.bottom = std::max(b.bottom, r.bottom);
  }
  return b;
}

std::unique_ptr<Frame> Frame::Create(Size size) {
  const int w = std::max(size.width, 0);
  const int h = std::max(size.height, 0);
  // The frame shares ownership of this vector through keep_alive, which keeps the raw data pointer
  // valid.
  auto pixels = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(w) * h * kBytesPerPixel);
  uint8_t* data = pixels->data();
  return std::make_unique<Frame>(Size{w, h}, w * kBytesPerPixel, data, std::move(pixels));
}

Frame::Frame(Size size, int stride, uint8_t* data, std::shared_ptr<void> keep_alive)
    : size_(size), stride_(stride), data_(data), keep_alive_(std::move(keep_alive)) {}

}  // namespace deskhelp::desktop
