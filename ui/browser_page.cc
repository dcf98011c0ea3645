#include "ui/browser_page.h"

#include <utility>

namespace deskhelp {

namespace {

void Run(const runtime::RefPtr<runtime::Browser>& browser, const std::string& script) {
  runtime::RefPtr<runtime::Frame> frame = browser ? browser->GetMainFrame() : nullptr;
  if (!frame) return;  // the browser has closed
  frame->ExecuteJavaScript(script, frame->GetURL(), 0);
}

}  // namespace

BrowserPage::BrowserPage(runtime::RefPtr<runtime::Browser> browser)
    : browser_(std::move(browser)) {}

void BrowserPage::RunScript(const std::string& script) {
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    held_.push_back(script);
    return;
  }
  Run(browser_, script);
}

void BrowserPage::OnLoaded() {
  std::lock_guard lock(mutex_);
  if (loaded_) return;
  loaded_ = true;
  for (const std::string& script : held_) Run(browser_, script);
  held_.clear();
}

void BrowserPage::RestoreAndRaiseWindow() {
  if (!browser_) return;
  runtime::RefPtr<runtime::BrowserHost> host = browser_->GetHost();
  if (!host) return;
  host->RestoreAndRaiseWindow();
}

}  // namespace deskhelp
