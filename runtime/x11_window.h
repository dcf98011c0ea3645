// The X11 side of the browser window: Chromium owns the window, the runtime
// adjusts its frame, size limits, title and position. A connection is used
// by one thread: the runtime's on the UI thread, others opened for a call.
#pragma once

#include <memory>
#include <string>

namespace deskhelp::runtime {

class X11Connection {
 public:
  // Null when no display can be opened.
  static std::unique_ptr<X11Connection> Open();
  ~X11Connection();

  // The top-level client window of process `pid` whose title is `title`
  // (with an empty title: its first browser window); 0 when there is none
  // (yet).
  unsigned long FindWindow(long pid, const std::string& title);

  void SetFrameless(unsigned long window, bool can_resize, bool can_minimize, bool can_maximize);
  void SetFixedSize(unsigned long window, int width, int height);
  void SetTitle(unsigned long window, const std::string& title);
  std::string GetTitle(unsigned long window);
  void Minimize(unsigned long window);
  void Activate(unsigned long window);
  // Brings a minimised window back and activates it; the requests have
  // reached the X server when it returns.
  void Restore(unsigned long window);
  // Root-relative position of the window's top-left corner.
  bool GetPosition(unsigned long window, int* x, int* y);
  void Move(unsigned long window, int x, int y);

 private:
  X11Connection() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace deskhelp::runtime
