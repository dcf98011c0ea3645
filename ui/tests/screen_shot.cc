/*
 * Reads a window's pixels into an Image, writes an Image as PNG, and sums up regions as shares
 * from 0 to 1. The measuring functions first cut the box to the picture with Clip, so a box may
 * reach over the edge. Ink and Changed then judge pixels by Distance, each with its own limit, and
 * Dark by brightness. A failed grab gives an empty Image, which WritePng refuses and in which Ink
 * and Dark find 0.
 */
#include "ui/tests/screen_shot.h"

#include <png.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace deskhelp::test {
namespace {

int Distance(uint32_t a, uint32_t b) {
  // Sums the differences of red, green and blue, from 0 to 765: 0xF0F0F0 against 0xE02020 gives 16
  // + 208 + 208 = 432.
  int d = 0;
  for (int shift : {16, 8, 0})
    d += std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
  return d;
}

Box Clip(const Image& image, Box box) {
  // Clamps both edges and not the size: in a picture 100 wide, x -10 with width 30 becomes x 0
  // with width 20. A box wholly outside ends with a width or height of 0.
  int x0 = std::clamp(box.x, 0, image.width), y0 = std::clamp(box.y, 0, image.height);
  int x1 = std::clamp(box.x + box.width, 0, image.width);
  int y1 = std::clamp(box.y + box.height, 0, image.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

Image GrabWindow(unsigned long window) {
  Image image;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return image;
  XWindowAttributes attributes;
  // XGetImage fails with a BadMatch error on a window that is not viewable, so that is checked
  // first.
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
    XImage* shot =
        XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (shot) {
      image.width = shot->width;
      image.height = shot->height;
      image.pixels.resize(static_cast<size_t>(image.width) * image.height);
      // The mask drops whatever the server keeps above the 24 colour bits, so that equal colours
      // are equal numbers when Background counts them.
      for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
          image.pixels[static_cast<size_t>(y) * image.width + x] =
              static_cast<uint32_t>(XGetPixel(shot, x, y) & 0xFFFFFF);
      XDestroyImage(shot);
    }
  }
  XCloseDisplay(display);
  return image;
}

bool WritePng(const Image& image, const std::string& path) {
  if (image.empty()) return false;
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  // libpng reports an error by jumping back to this setjmp, so ok turns true only after
  // png_write_end has returned.
  if (info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, file);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<size_t>(image.width) * 3);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        uint32_t p = image.At(x, y);
        row[x * 3] = (p >> 16) & 0xFF;
        row[x * 3 + 1] = (p >> 8) & 0xFF;
        row[x * 3 + 2] = p & 0xFF;
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  fclose(file);
  return ok;
}

uint32_t Background(const Image& image, Box box) {
  box = Clip(image, box);
  std::map<uint32_t, int> counts;
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x) ++counts[image.At(x, y)];
  uint32_t best = 0;
  int most = -1;
  // The map is sorted by colour and only a higher count replaces the best, so on a tie the smaller
  // value wins. An empty box gives 0, the same as black.
  for (auto [colour, count] : counts)
    if (count > most) {
      most = count;
      best = colour;
    }
  return best;
}

double Ink(const Image& image, Box box) {
  box = Clip(image, box);
  if (box.width <= 0 || box.height <= 0) return 0;
  // Distances up to 60 pass as background: on 0xF0F0F0, 0xDCDCDC (3 * 20 = 60) is not ink,
  // 0xDBDBDB (63) is.
  const uint32_t background = Background(image, box);
  int ink = 0;
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x)
      if (Distance(image.At(x, y), background) > 60) ++ink;
  return static_cast<double>(ink) / (box.width * box.height);
}

double Dark(const Image& image, Box box) {
  box = Clip(image, box);
  if (box.width <= 0 || box.height <= 0) return 0;
  int dark = 0;
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x) {
      const uint32_t p = image.At(x, y);
      // The weights add up to 1000, which keeps the result within 0 to 255. A strong colour can be
      // dark too: 0xE02020 comes to 89.
      const int luma =
          (299 * ((p >> 16) & 0xFF) + 587 * ((p >> 8) & 0xFF) + 114 * (p & 0xFF)) / 1000;
      if (luma < 110) ++dark;
    }
  return static_cast<double>(dark) / (box.width * box.height);
}

double Changed(const Image& a, const Image& b, Box box) {
  // Shots of different size cannot be paired pixel by pixel and count as wholly changed; past this
  // check, clipping to `a` fits `b` as well.
  if (a.width != b.width || a.height != b.height) return 1;
  box = Clip(a, box);
  if (box.width <= 0 || box.height <= 0) return 0;
  int changed = 0;
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x)
      if (Distance(a.At(x, y), b.At(x, y)) > 30) ++changed;
  return static_cast<double>(changed) / (box.width * box.height);
}

std::string ArtefactDir(const std::string& suite) {
  const char* root = getenv("DESKHELP_ARTEFACTS");
  // A variable set to an empty text counts as unset. The path is returned even if the folder could
  // not be made; WritePng then fails to open its file.
  std::filesystem::path dir =
      std::filesystem::path(root && *root ? root : DESKHELP_ARTEFACTS_DIR) / suite;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir.string();
}

}  // namespace deskhelp::test
