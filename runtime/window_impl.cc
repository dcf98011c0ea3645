// The top-level window: Chromium's own X window, found by its process,
// shaped by the window delegate, and moved when the page drags it.
#include "runtime/window_impl.h"

#include <json/value.h>

#include "base/logging.h"
#include "base/thread_check.h"
#include "runtime/context.h"

namespace deskhelp::runtime {
namespace internal {

using std::chrono::milliseconds;

// --- View ---------------------------------------------------------------------

RefPtr<Browser> BrowserViewImpl::GetBrowser() {
  DH_CHECK(CurrentlyOn(TID_UI));
  return RefPtr<Browser>(browser_);
}

RefPtr<Window> BrowserViewImpl::GetWindow() {
  DH_CHECK(CurrentlyOn(TID_UI));
  return RefPtr<Window>(window_);
}

void BrowserViewImpl::RequestFocus() {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (window_) window_->Activate();
}

// --- Window -------------------------------------------------------------------

void WindowImpl::Minimize() {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (g_context && xid_) g_context->x11->Minimize(xid_);
}

void WindowImpl::Restore() {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (!g_context || !xid_) return;
  g_context->x11->Restore(xid_);
  if (view_ && view_->browser_)
    g_context->Send("Page.bringToFront", Json::Value(), view_->browser_->session());
}

void WindowImpl::Activate() {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (g_context && xid_) g_context->x11->Activate(xid_);
}

bool WindowImpl::IsClosed() {
  DH_CHECK(CurrentlyOn(TID_UI));
  return closed_;
}

void WindowImpl::SetTitle(const std::string& title) {
  DH_CHECK(CurrentlyOn(TID_UI));
  title_ = title;
  if (g_context && xid_) g_context->x11->SetTitle(xid_, title);
}

std::string WindowImpl::GetTitle() {
  DH_CHECK(CurrentlyOn(TID_UI));
  return title_;
}

void WindowImpl::SetDraggableRegions(const std::vector<DraggableRegion>& regions) {
  DH_CHECK(CurrentlyOn(TID_UI));
  regions_ = regions;
}

void WindowImpl::SetWindowHandle(unsigned long xid) {
  xid_ = xid;
  if (view_ && view_->browser_) view_->browser_->window_handle_ = xid;
}

bool WindowImpl::IsDraggable(int x, int y) const {
  bool draggable = false;
  for (const auto& region : regions_)
    if (region.bounds.Contains(x, y)) draggable = region.draggable;
  return draggable;
}

void WindowImpl::OnDrag(const PageReport& report) {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (!g_context) return;
  X11Connection* x11 = g_context->x11.get();
  switch (report.kind) {
    case PageReport::Kind::kDragStart:
      // The runtime moves the window itself. Handing the drag to the window
      // manager (_NET_WM_MOVERESIZE) does not work here: the button press
      // gave Chromium's connection an implicit pointer grab, which only
      // Chromium can release, so the window manager's own grab fails and
      // the window stays put (seen with openbox).
      if (xid_ && IsDraggable(report.client_x, report.client_y) &&
          x11->GetPosition(xid_, &drag_window_x_, &drag_window_y_)) {
        dragging_ = true;
        drag_pointer_x_ = report.screen_x;
        drag_pointer_y_ = report.screen_y;
      }
      break;
    case PageReport::Kind::kDragMove:
      if (dragging_)
        x11->Move(xid_, drag_window_x_ + report.screen_x - drag_pointer_x_,
                  drag_window_y_ + report.screen_y - drag_pointer_y_);
      break;
    case PageReport::Kind::kDragEnd:
      dragging_ = false;
      break;
    default:
      break;
  }
}

void WindowImpl::Destroy() {
  if (closed_) return;
  closed_ = true;
  RefPtr<WindowDelegate> delegate = delegate_;
  if (delegate) delegate->OnWindowDestroyed(RefPtr<Window>(this));
  if (view_) view_->window_.reset();
  view_.reset();
}

void WindowImpl::AddChildView(RefPtr<View> view) {
  DH_CHECK(CurrentlyOn(TID_UI));
  auto* browser_view = dynamic_cast<BrowserViewImpl*>(view.get());
  if (!browser_view || !g_context || view_) return;
  view_ = RefPtr<BrowserViewImpl>(browser_view);
  view_->window_ = RefPtr<WindowImpl>(this);
  // The browser is Chromium's start window, taken over now.
  Context* ctx = g_context;
  RefPtr<BrowserViewImpl> bv = view_;
  ctx->main_client = bv->client();
  RefPtr<BrowserImpl> browser =
      ctx->CreateBrowser(ctx->initial_target, ctx->initial_session, bv->client(), false, [ctx, bv] {
        RefPtr<BrowserImpl> browser = bv->browser_;
        if (!browser || browser->closed()) return;
        browser->start_url_ = bv->url();
        browser->started_ = true;
        if (ctx->launch_server && bv->url() == ctx->settings.launch_url) {
          // Chromium opened this page at launch; its document may come now
          // that scripts, bindings and interception are in place.
          ctx->launch_server->Release();
          return;
        }
        // The browser navigates at once: the start-up page need not have
        // loaded (it needs a renderer of its own, which then goes unused).
        // When it had already been committed, it leaves the history once
        // the start page is in, so the page may close its own window as a
        // first page may.
        browser->reset_history_ = true;
        Json::Value params;
        params["url"] = bv->url();
        ctx->Send("Page.navigate", params, browser->session());
        // The page opened at launch, if any, is a boot page now: its
        // request ends either way.
        if (ctx->launch_server) ctx->launch_server->Release();
      });
  bv->browser_ = browser;
  browser->view_ = bv;
  browser->window_handle_ = xid_.load();
}

void WindowImpl::Close() {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (closed_) return;
  close_requested_ = true;
  RefPtr<WindowDelegate> delegate = delegate_;
  if (!delegate || delegate->CanClose(RefPtr<Window>(this))) Destroy();
}

// --- Finding Chromium's window ------------------------------------------------

void Context::StartMainBrowser() { FindWindow(0); }

void Context::FindWindow(int attempt) {
  if (!window || window->IsClosed()) return;
  unsigned long xid = x11 ? x11->FindWindow(chromium->pid(), "") : 0;
  if (!xid) {
    if (!x11) {
      Fail("Chromium's window cannot be managed: no X display");
      return;
    }
    if (attempt * 10 > settings.startup_timeout_ms) {
      Fail("Chromium's window did not appear");
      return;
    }
    PostDelayedTask(
        TID_UI, [this, attempt] { FindWindow(attempt + 1); }, milliseconds(10));
    return;
  }
  window->SetWindowHandle(xid);
  RefPtr<WindowImpl> win = window;
  RefPtr<WindowDelegate> delegate = win->delegate_;
  if (delegate) {
    if (delegate->IsFrameless(win))
      x11->SetFrameless(xid, delegate->CanResize(win), delegate->CanMinimize(win),
                        delegate->CanMaximize(win));
    if (!delegate->CanResize(win)) {
      Size size = delegate->GetPreferredSize(win);
      if (size.width <= 0 || size.height <= 0)
        size = {settings.window_width, settings.window_height};
      x11->SetFixedSize(xid, size.width, size.height);
    }
    delegate->OnWindowCreated(win);
  }
  if (!win->view_) {
    Fail("the window was created without a browser view");
  }
}

}  // namespace internal

// --- Public functions -----------------------------------------------------------

RefPtr<BrowserView> BrowserView::CreateBrowserView(RefPtr<Client> client, const std::string& url) {
  return MakeRef<internal::BrowserViewImpl>(std::move(client), url);
}

RefPtr<BrowserView> BrowserView::GetForBrowser(const RefPtr<Browser>& browser) {
  DH_CHECK(CurrentlyOn(TID_UI));
  auto* impl = dynamic_cast<internal::BrowserImpl*>(browser.get());
  if (!impl || !impl->view_) return nullptr;
  return RefPtr<BrowserView>(impl->view_);
}

RefPtr<Window> Window::CreateTopLevelWindow(RefPtr<WindowDelegate> delegate) {
  DH_CHECK(CurrentlyOn(TID_UI));
  internal::Context* ctx = internal::g_context;
  if (!ctx) return nullptr;
  if (ctx->window) {
    DH_LOG(ERROR) << "only one top-level window is supported";
    return nullptr;
  }
  ctx->window = MakeRef<internal::WindowImpl>(std::move(delegate));
  if (!ctx->initial_target.empty()) ctx->StartMainBrowser();
  return RefPtr<Window>(ctx->window);
}

}  // namespace deskhelp::runtime
