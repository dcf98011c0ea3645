#include "rtc/video_frame.h"

namespace deskhelp::rtcengine {

std::shared_ptr<I420Buffer> I420Buffer::Create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  return std::make_shared<I420Buffer>(width, height);
}

I420Buffer::I420Buffer(int width, int height)
    : width_(width > 0 ? width : 0), height_(height > 0 ? height : 0) {
  data_.resize(SizeY() + 2 * SizeUV());
}

}  // namespace deskhelp::rtcengine
