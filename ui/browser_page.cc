#include "ui/browser_page.h"

#include <utility>

namespace deskhelp {

BrowserPage::BrowserPage(runtime::RefPtr<runtime::Browser> browser)
    : browser_(std::move(browser)) {}

void BrowserPage::RunScript(const std::string& script) {
  runtime::RefPtr<runtime::Frame> frame = browser_ ? browser_->GetMainFrame() : nullptr;
  if (!frame) return;  // the browser has closed
  frame->ExecuteJavaScript(script, frame->GetURL(), 0);
}

void BrowserPage::RestoreAndRaiseWindow() {
  if (!browser_) return;
  runtime::RefPtr<runtime::BrowserHost> host = browser_->GetHost();
  if (!host) return;
  host->RestoreAndRaiseWindow();
}

}  // namespace deskhelp
