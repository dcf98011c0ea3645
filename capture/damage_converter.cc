#include "capture/damage_converter.h"

#include <libyuv/convert.h>

#include <algorithm>

namespace deskhelp {
namespace {

// Changes kept: more than the buffers the pool can have out at once.
constexpr size_t kHistory = 16;
// Past this many rectangles their bounding rectangle is converted instead.
constexpr size_t kMaxRects = 32;

// Widened to even coordinates, so that each 2x2 chroma block is converted
// whole, from the same pixels as in a full conversion.
desktop::Rect EvenAligned(const desktop::Rect& r, desktop::Size size) {
  return desktop::Rect{r.left & ~1, r.top & ~1, r.right + (r.right & 1), r.bottom + (r.bottom & 1)}
      .Intersect(desktop::Rect::MakeSize(size));
}

void ConvertRect(const desktop::Frame& frame, const desktop::Rect& r, rtcengine::I420Buffer* out) {
  libyuv::ARGBToI420(
      frame.PixelAt(r.left, r.top), frame.stride(),
      out->MutableDataY() + static_cast<size_t>(r.top) * out->StrideY() + r.left, out->StrideY(),
      out->MutableDataU() + static_cast<size_t>(r.top / 2) * out->StrideU() + r.left / 2,
      out->StrideU(),
      out->MutableDataV() + static_cast<size_t>(r.top / 2) * out->StrideV() + r.left / 2,
      out->StrideV(), r.width(), r.height());
}

}  // namespace

DamageConverter::DamageConverter(size_t max_buffers) : pool_(max_buffers) {}

void DamageConverter::AddChanges(desktop::Size size, const desktop::Region& changed) {
  if (size != size_) {
    size_ = size;
    history_.clear();
    ++serial_;  // no buffer of the old size holds this picture
  }
  if (changed.IsEmpty()) return;
  ++serial_;
  history_.push_back({serial_, changed.rects()});
  if (history_.size() > kHistory) history_.pop_front();
}

std::shared_ptr<rtcengine::I420Buffer> DamageConverter::Convert(const desktop::Frame& frame,
                                                                int64_t* converted_pixels) {
  if (converted_pixels) *converted_pixels = 0;
  if (frame.size() != size_) AddChanges(frame.size(), desktop::Region());
  std::shared_ptr<rtcengine::I420Buffer> buffer = pool_.Get(frame.width(), frame.height());
  if (!buffer) return nullptr;

  const desktop::Rect whole = desktop::Rect::MakeSize(size_);
  const uint64_t held = buffer->content_serial();
  std::vector<desktop::Rect> rects;
  // The buffer's picture is known, and every change since it is still in
  // the history (the first entry after it is the one right after it).
  bool full = held == 0 || held > serial_;
  if (!full && held < serial_) {
    full = history_.empty() || history_.front().serial > held + 1;
    for (const Change& change : history_) {
      if (full) break;
      if (change.serial <= held) continue;
      for (const desktop::Rect& r : change.rects) {
        const desktop::Rect aligned = EvenAligned(r, size_);
        if (!aligned.IsEmpty()) rects.push_back(aligned);
      }
    }
  }
  if (!full && rects.size() > kMaxRects) {
    desktop::Region all;
    for (const desktop::Rect& r : rects) all.AddRect(r);
    rects = {all.Bounds()};
  }
  int64_t area = 0;
  for (const desktop::Rect& r : rects) area += static_cast<int64_t>(r.width()) * r.height();
  // Past half the screen one pass over all of it is cheaper than many.
  if (full || area * 2 > static_cast<int64_t>(whole.width()) * whole.height()) {
    rects = {whole};
    area = static_cast<int64_t>(whole.width()) * whole.height();
  }
  for (const desktop::Rect& r : rects) ConvertRect(frame, r, buffer.get());
  buffer->set_content_serial(serial_);
  if (converted_pixels) *converted_pixels = area;
  return buffer;
}

}  // namespace deskhelp
