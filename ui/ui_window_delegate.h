#pragma once

#include "runtime/browser.h"

namespace deskhelp {

// The top-level window: 560 by 700, no system frame (the page draws its own
// title area), fixed size, and the browser decides whether it may close.
class UiWindowDelegate : public runtime::WindowDelegate {
 public:
  static constexpr int kWidth = 560;
  static constexpr int kHeight = 700;

  explicit UiWindowDelegate(runtime::RefPtr<runtime::BrowserView> browser_view)
      : browser_view_(std::move(browser_view)) {}

  runtime::Size GetPreferredSize(runtime::RefPtr<runtime::View> view) override;
  void OnWindowCreated(runtime::RefPtr<runtime::Window> window) override;
  void OnWindowDestroyed(runtime::RefPtr<runtime::Window> window) override;
  bool IsFrameless(runtime::RefPtr<runtime::Window> window) override;
  bool CanResize(runtime::RefPtr<runtime::Window> window) override;
  bool CanMaximize(runtime::RefPtr<runtime::Window> window) override;
  bool CanMinimize(runtime::RefPtr<runtime::Window> window) override;
  bool CanClose(runtime::RefPtr<runtime::Window> window) override;

 private:
  runtime::RefPtr<runtime::BrowserView> browser_view_;
};

}  // namespace deskhelp
