// X clients for tests: a connection that draws on the root window, maps
// windows, sets the cursor and changes the screen (RandR); the keyboard
// layout through setxkbmap.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>

namespace deskhelp::test {

// A client connection to draw with. Colours are 0xRRGGBB.
class XClient {
 public:
  static std::unique_ptr<XClient> Open(const std::string& display);
  ~XClient();

  Display* get() const { return display_; }
  void FillRect(int x, int y, int w, int h, uint32_t rgb);
  // Maps a child window of the root with a background colour; returns it.
  Window MapWindow(int x, int y, int w, int h, uint32_t rgb);
  // Fills a rectangle of `window`.
  void FillWindow(Window window, int x, int y, int w, int h, uint32_t rgb);
  // Sets the root window's cursor to a w x h ARGB image (premultiplied,
  // row-major) with the given hotspot.
  void SetRootCursor(int w, int h, const uint32_t* argb, int hot_x, int hot_y);
  // Resizes the screen (RandR), e.g. to shrink it; returns false on failure.
  bool SetScreenSize(int width, int height);
  // Switches the first output's CRTC to a new w x h mode (RandR), leaving
  // the screen as it is; returns false on failure.
  bool SetOutputMode(int width, int height);
  // Defines a RandR monitor over part of the screen and makes it the
  // primary one (a primary screen that does not start at the origin).
  bool SetPrimaryMonitor(int x, int y, int w, int h);
  void Sync();

 private:
  explicit XClient(Display* display) : display_(display) {}
  Display* display_;
};

// Runs "setxkbmap -display D -layout L [-variant V]"; true if it succeeded.
bool SetKeyboardLayout(const std::string& display, const std::string& layout,
                       const std::string& variant = {});

}  // namespace deskhelp::test
