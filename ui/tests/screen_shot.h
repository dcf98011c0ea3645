// What the user sees of a window: its pixels read back from the X server,
// kept as PNG artefacts and compared by region.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace deskhelp::test {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row
  bool empty() const { return pixels.empty(); }
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The window's client area as shown on the screen; empty on failure.
Image GrabWindow(unsigned long window);
bool WritePng(const Image& image, const std::string& path);

// The share of the box's pixels that stand out from its most common colour:
// text, icons, borders. 0 for a plain area.
double Ink(const Image& image, Box box);
// The share of the box's pixels that are dark (text on a light page).
double Dark(const Image& image, Box box);
// The box's most common colour.
uint32_t Background(const Image& image, Box box);
// The share of the box's pixels that differ between two shots.
double Changed(const Image& a, const Image& b, Box box);

// Where screen shots of a test run are kept: DESKHELP_ARTEFACTS or the
// working folder of the test binary's build, "artefacts/<suite>".
std::string ArtefactDir(const std::string& suite);

}  // namespace deskhelp::test
