// Screen and cursor images as the desktop layer hands them out.
//
// Pixels are 32 bits, bytes in memory blue, green, red, alpha. For screen
// frames the fourth byte carries no meaning (the screen has no alpha); for
// cursor images it is the alpha, with the colours premultiplied by it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace deskhelp::desktop {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool IsEmpty() const { return width <= 0 || height <= 0; }
  bool operator==(const Size&) const = default;
};

// Half-open rectangle [left, right) x [top, bottom).
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  static Rect MakeXYWH(int x, int y, int w, int h) { return {x, y, x + w, y + h}; }
  static Rect MakeSize(Size size) { return {0, 0, size.width, size.height}; }
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool IsEmpty() const { return left >= right || top >= bottom; }
  bool Contains(const Rect& other) const {
    return other.left >= left && other.top >= top && other.right <= right && other.bottom <= bottom;
  }
  Rect Intersect(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

// A set of rectangles; they may touch but the layer never reports overlaps
// it knows of. Used for "what changed since the previous frame".
class Region {
 public:
  Region() = default;
  explicit Region(const Rect& rect) { AddRect(rect); }

  void AddRect(const Rect& rect);  // empty rectangles are ignored
  void Clear() { rects_.clear(); }
  bool IsEmpty() const { return rects_.empty(); }
  const std::vector<Rect>& rects() const { return rects_; }
  // The smallest rectangle holding every rectangle of the region.
  Rect Bounds() const;

 private:
  std::vector<Rect> rects_;
};

class Frame {
 public:
  static constexpr int kBytesPerPixel = 4;

  // A frame that owns its pixels, rows packed (stride = width * 4), zeroed.
  static std::unique_ptr<Frame> Create(Size size);

  // A frame over pixels kept alive by `keep_alive` for as long as the frame
  // lives.
  Frame(Size size, int stride, uint8_t* data, std::shared_ptr<void> keep_alive);

  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Size size() const { return size_; }
  int width() const { return size_.width; }
  int height() const { return size_.height; }
  int stride() const { return stride_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  const uint8_t* PixelAt(int x, int y) const {
    return data_ + static_cast<size_t>(y) * stride_ + static_cast<size_t>(x) * kBytesPerPixel;
  }

  const Region& updated_region() const { return updated_region_; }
  Region* mutable_updated_region() { return &updated_region_; }

 private:
  Size size_;
  int stride_;
  uint8_t* data_;
  std::shared_ptr<void> keep_alive_;
  Region updated_region_;
};

// A cursor shape: its image (rows packed, alpha premultiplied) and the
// hotspot, the image pixel that sits on the pointer position.
class MouseCursor {
 public:
  MouseCursor(std::unique_ptr<Frame> image, Point hotspot)
      : image_(std::move(image)), hotspot_(hotspot) {}

  const Frame* image() const { return image_.get(); }
  Point hotspot() const { return hotspot_; }

 private:
  std::unique_ptr<Frame> image_;
  Point hotspot_;
};

}  // namespace deskhelp::desktop
