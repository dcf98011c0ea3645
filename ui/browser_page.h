// The Conductor's page: the UI browser's main frame and window.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/browser.h"
#include "session/page.h"

namespace deskhelp {

class BrowserPage : public Page {
 public:
  explicit BrowserPage(runtime::RefPtr<runtime::Browser> browser);

  // Scripts run before the page's first load end wait for it, in order:
  // signing in starts while the page loads, and the page's functions exist
  // only once its own scripts have run.
  void RunScript(const std::string& script) override;
  void RestoreAndRaiseWindow() override;

  // The main frame's load ended: held scripts run now, later ones at once.
  // Any thread.
  void OnLoaded();

 private:
  const runtime::RefPtr<runtime::Browser> browser_;
  // Held while a script is handed on, so that scripts keep their order.
  std::mutex mutex_;
  bool loaded_ = false;
  std::vector<std::string> held_;
};

}  // namespace deskhelp
