#include "ui/ui_window_delegate.h"

namespace deskhelp {

using runtime::RefPtr;

runtime::Size UiWindowDelegate::GetPreferredSize(RefPtr<runtime::View>) {
  return {kWidth, kHeight};
}

void UiWindowDelegate::OnWindowCreated(RefPtr<runtime::Window> window) {
  window->AddChildView(browser_view_);
  window->Show();
  browser_view_->RequestFocus();
}

void UiWindowDelegate::OnWindowDestroyed(RefPtr<runtime::Window>) { browser_view_.reset(); }

bool UiWindowDelegate::IsFrameless(RefPtr<runtime::Window>) { return true; }
bool UiWindowDelegate::CanResize(RefPtr<runtime::Window>) { return false; }
bool UiWindowDelegate::CanMaximize(RefPtr<runtime::Window>) { return true; }
bool UiWindowDelegate::CanMinimize(RefPtr<runtime::Window>) { return true; }

bool UiWindowDelegate::CanClose(RefPtr<runtime::Window>) {
  // The first request only starts closing the browser (its unload handlers
  // may run); once it has closed, the runtime asks again.
  RefPtr<runtime::Browser> browser = browser_view_ ? browser_view_->GetBrowser() : nullptr;
  if (browser) return browser->GetHost()->TryCloseBrowser();
  return true;
}

}  // namespace deskhelp
