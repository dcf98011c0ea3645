// What the person is shown, outside the window, while a grant stands or a
// session runs: who it is with and whether their input reaches the desktop.
// The UI implements it with a bar that stays on top; the Conductor tells it
// every change, on its control sequence.
#pragma once

#include <string>

namespace deskhelp {

class SessionIndicator {
 public:
  struct Shown {
    std::string supporter;   // the name the server gave, not cleaned
    bool connected = false;  // the peer connection runs (else a grant waits)
    bool control = false;    // the person's control switch is on
  };
  virtual ~SessionIndicator() = default;
  // Control sequence: shows or updates it.
  virtual void Show(const Shown& shown) = 0;
  // Control sequence: the grant or the session has ended.
  virtual void Hide() = 0;
};

}  // namespace deskhelp
