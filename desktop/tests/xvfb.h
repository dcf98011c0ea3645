// Test support: a private Xvfb per test, and a small X client that draws on
// its root window and sets its cursor.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace deskhelp::desktop::testing {

class Xvfb {
 public:
  // Starts "Xvfb :N -screen 0 WxHx24 -noreset" on a display number no one
  // uses and waits until it accepts clients. Null if that fails.
  static std::unique_ptr<Xvfb> Start(int width, int height);
  ~Xvfb();  // stops the server and waits for it

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Kills the server now (for tests of a server that goes away).
  void Kill();

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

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

}  // namespace deskhelp::desktop::testing
