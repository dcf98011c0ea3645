// The Conductor's page: the UI browser's main frame and window.
#pragma once

#include "runtime/browser.h"
#include "session/page.h"

namespace deskhelp {

class BrowserPage : public Page {
 public:
  explicit BrowserPage(runtime::RefPtr<runtime::Browser> browser);

  void RunScript(const std::string& script) override;
  void RestoreAndRaiseWindow() override;

 private:
  const runtime::RefPtr<runtime::Browser> browser_;
};

}  // namespace deskhelp
