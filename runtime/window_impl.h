// Internal to runtime/: the browser view and the top-level window around
// Chromium's own X window.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "runtime/browser.h"
#include "runtime/browser_impl.h"
#include "runtime/client.h"
#include "runtime/page_script.h"

namespace deskhelp::runtime::internal {

class WindowImpl;

class BrowserViewImpl : public BrowserView {
 public:
  BrowserViewImpl(RefPtr<Client> client, std::string url)
      : client_(std::move(client)), url_(std::move(url)) {}
  RefPtr<Browser> GetBrowser() override;
  RefPtr<Window> GetWindow() override;
  void RequestFocus() override;

  const RefPtr<Client>& client() const { return client_; }
  const std::string& url() const { return url_; }
  RefPtr<BrowserImpl> browser_;
  RefPtr<WindowImpl> window_;

 private:
  RefPtr<Client> client_;
  std::string url_;
};

class WindowImpl : public Window {
 public:
  explicit WindowImpl(RefPtr<WindowDelegate> delegate) : delegate_(std::move(delegate)) {}

  void AddChildView(RefPtr<View> view) override;
  void Show() override { Activate(); }
  void Minimize() override;
  void Restore() override;
  void Activate() override;
  void Close() override;
  bool IsClosed() override;
  void SetTitle(const std::string& title) override;
  std::string GetTitle() override;
  void SetDraggableRegions(const std::vector<DraggableRegion>& regions) override;
  unsigned long GetWindowHandle() override { return xid_; }
  // UI thread: Chromium's window has been found.
  void SetWindowHandle(unsigned long xid);

  // A point in page coordinates lies in a drag area: later regions override
  // earlier ones, as nested elements come after their parents.
  bool IsDraggable(int x, int y) const;
  // UI thread: a drag report of the page.
  void OnDrag(const PageReport& report);
  void Destroy();

  RefPtr<WindowDelegate> delegate_;
  RefPtr<BrowserViewImpl> view_;
  std::atomic<unsigned long> xid_{0};  // written on the UI thread only
  bool close_requested_ = false;

 private:
  bool closed_ = false;
  std::string title_;
  std::vector<DraggableRegion> regions_;
  // Drag in progress: pointer and window position at its start.
  bool dragging_ = false;
  int drag_pointer_x_ = 0, drag_pointer_y_ = 0, drag_window_x_ = 0, drag_window_y_ = 0;
};

}  // namespace deskhelp::runtime::internal
