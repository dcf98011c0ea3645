#include "session/host_reports.h"

#include <json/json.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "base/logging.h"

namespace deskhelp {
namespace {

std::string Write(const Json::Value& value) { return Json::StyledWriter().write(value); }

}  // namespace

std::string KeyboardLayoutReport(std::string_view layout_name) {
  Json::Value json;
  json["type"] = "keyboard_layout";
  json["keyboard_layout"] = std::string(layout_name);
  return Write(json);
}

std::string ResolutionReport(int width, int height) {
  Json::Value json;
  json["type"] = "resolution";
  json["width"] = width;
  json["height"] = height;
  return Write(json);
}

std::string ControlStateReport(bool allowed) {
  Json::Value json;
  json["type"] = "control_state";
  json["allowed"] = allowed;
  return Write(json);
}

std::string EncodeBase64(const uint8_t* data, size_t size) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in whole groups of 3 bytes.
  constexpr size_t kChunk = 3 * (1 << 20);
  // Four characters for each started group of 3 bytes, plus the zero byte that EVP_EncodeBlock
  // appends: 5 bytes need 4 * 2 + 1 = 9.
  std::vector<unsigned char> buffer(4 * ((std::min(size, kChunk) + 2) / 3) + 1);
  for (size_t done = 0; done < size;) {
    // Only the last chunk can have a length that is not a multiple of 3, so "=" padding appears
    // nowhere but at the end.
    const size_t n = std::min(size - done, kChunk);
    const int written = EVP_EncodeBlock(buffer.data(), data + done, static_cast<int>(n));
    // The returned length leaves out the terminating zero byte, which therefore stays out of the
    // text. Empty input never gets here and gives an empty string.
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(written));
    done += n;
  }
  return out;
}

std::string MouseCursorReport(const desktop::MouseCursor& cursor) {
  const desktop::Frame* image = cursor.image();
  std::string pixels;
  int width = 0;
  int height = 0;
  // A cursor without an image is still reported, with empty pixels and a size of 0 by 0.
  if (image) {
    width = image->width();
    height = image->height();
    // Widened before multiplying, so the product is not computed in int. A 32 by 32 cursor has
    // rows of 128 bytes, 4096 in all.
    const size_t row = static_cast<size_t>(width) * desktop::Frame::kBytesPerPixel;
    pixels.reserve(row * static_cast<size_t>(height));
    // Rows go out packed whatever the image's stride.
    for (int y = 0; y < height; ++y)
      pixels.append(reinterpret_cast<const char*>(image->PixelAt(0, y)), row);
  }
  Json::Value json;
  json["type"] = "mouse_cursor";
  json["mouse_cursor"] =
      EncodeBase64(reinterpret_cast<const uint8_t*>(pixels.data()), pixels.size());
  json["width"] = width;
  json["height"] = height;
  json["x"] = cursor.hotspot().x;
  json["y"] = cursor.hotspot().y;
  return Write(json);
}

bool ChannelHeld(const std::shared_ptr<rtcengine::DataChannelInterface>& channel) {
  if (channel) return true;
  DH_LOG(INFO) << "Data channel is not established";
  return false;
}

bool SendReport(const std::shared_ptr<rtcengine::DataChannelInterface>& channel,
                const std::string& report) {
  if (!ChannelHeld(channel)) return false;
  return channel->Send(rtcengine::DataBuffer(report));
}

}  // namespace deskhelp
