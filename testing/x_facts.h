// X11 facts about windows, read on a connection of the test's own (kept out
// of the tests' files: Xlib's macros clash with gtest's names).
#pragma once

struct _XDisplay;

namespace deskhelp::test {

class XFacts {
 public:
  XFacts();
  ~XFacts();
  XFacts(const XFacts&) = delete;
  XFacts& operator=(const XFacts&) = delete;
  bool ok() const { return display_ != nullptr; }

  static constexpr long kNormalState = 1;
  static constexpr long kIconicState = 3;
  // WM_STATE of a client window, 0 when unset.
  long WmState(unsigned long window);
  // _NET_ACTIVE_WINDOW, 0 when none.
  unsigned long ActiveWindow();
  bool Viewable(unsigned long window);
  // Root coordinates of the window's top-left corner.
  bool Position(unsigned long window, int* x, int* y);
  // Maps a plain top-level window of the test's own.
  unsigned long MapOtherWindow();

 private:
  long Read(unsigned long window, const char* property, unsigned long type);

  _XDisplay* display_;
};

}  // namespace deskhelp::test
