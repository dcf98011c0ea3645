// What the Conductor needs of the UI page: run a script in it (the page
// calls that tell it what happens) and bring its window to the front (an
// access request waits for the person). The UI implements it over its
// browser; tests record the calls.
#pragma once

#include <string>

namespace deskhelp {

class Page {
 public:
  virtual ~Page() = default;
  // Runs `script` in the page's main frame without waiting for it; dropped
  // once the page has closed. Any thread.
  virtual void RunScript(const std::string& script) = 0;
  // Restores the page's window if it is minimised and raises it. Any
  // thread.
  virtual void RestoreAndRaiseWindow() = 0;
};

}  // namespace deskhelp
