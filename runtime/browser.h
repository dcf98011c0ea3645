// Browsers, frames, and the window that shows a browser.
//
// A Browser is one Chromium page target; its frames are the page's frames.
// Everything here is called on the UI thread unless a comment says
// otherwise; a call on another thread stops the program with "Check
// failed", in every build.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/ref_counted.h"

namespace deskhelp::runtime {

class Browser;
class BrowserView;
class Client;
class ProcessMessage;
class Window;

struct Size {
  int width = 0;
  int height = 0;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool Contains(int px, int py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

// An area of the page marked with the CSS property -webkit-app-region.
struct DraggableRegion {
  Rect bounds;
  bool draggable = true;  // false for "no-drag"
};

// Every operation of a frame may be called from any thread. The calls that
// reach the page (ExecuteJavaScript, EvaluateJavaScript, LoadString,
// LoadURL) are sent from the calling thread, so those made from one thread
// reach the page in the order made.
class Frame : public RefCounted {
 public:
  virtual bool IsValid() = 0;
  virtual bool IsMain() = 0;
  virtual std::string GetIdentifier() = 0;
  // The URL of the document the frame has committed.
  virtual std::string GetURL() = 0;
  virtual RefPtr<Browser> GetBrowser() = 0;
  // Runs `code` in the frame's page script context and forgets the result.
  // `script_url` and `start_line` name the script in errors. A sub-frame
  // runs it in its own renderer's context (an out-of-process iframe's too);
  // one whose context the runtime does not know (not created yet, or gone)
  // gets nothing: the call is dropped, never run in another frame.
  virtual void ExecuteJavaScript(const std::string& code, const std::string& script_url,
                                 int start_line) = 0;
  // Like ExecuteJavaScript, but hands the value (JSON) to `callback` on the
  // UI thread; `ok` is false when the script threw or the frame is gone.
  virtual void EvaluateJavaScript(
      const std::string& code, std::function<void(bool ok, const Json::Value& value)> callback) = 0;
  // Replaces the frame's document with `html`, at `url`: for an http,
  // https or file `url`, with a client that has a request handler, the
  // frame navigates there and the runtime answers with `html` (a new
  // history entry, nothing fetched). Otherwise the text replaces the
  // document in place, which keeps the document's old address: Chromium
  // loads other schemes without a request the runtime could answer. When a
  // failed load of the frame is on its way to its error page, the text
  // replaces that page, at the failed address.
  virtual void LoadString(const std::string& html, const std::string& url) = 0;
  virtual void LoadURL(const std::string& url) = 0;
  // Hands a message to the frame's page side (see runtime/process_message.h);
  // false when nothing there takes it, e.g. its script context is gone.
  virtual bool SendProcessMessage(RefPtr<ProcessMessage> /*message*/) { return false; }
};

class BrowserHost : public RefCounted {
 public:
  virtual RefPtr<Browser> GetBrowser() = 0;
  // Asks the page to close (its unload handlers run). Returns true once the
  // browser has closed, false while closing is still in progress.
  virtual bool TryCloseBrowser() = 0;
  // Closes the browser; `force_close` skips unload handlers.
  virtual void CloseBrowser(bool force_close) = 0;
  // Any thread. The X window id of the browser's top-level window, 0 if
  // unknown or once the browser has closed.
  virtual unsigned long GetWindowHandle() = 0;
  // Any thread. Brings the browser's window back when minimised, raises it
  // and asks the window manager to make it the active window, and brings
  // the page to the front. The requests are made on an X connection of the
  // call's own and on the DevTools pipe before it returns, so a page call
  // made afterwards from the same thread reaches the page after them; the
  // window manager acts on them in its own time. Returns false when the
  // browser has no window (closed, a pop-up) or the display cannot be
  // opened.
  virtual bool RestoreAndRaiseWindow() = 0;
};

// Any thread.
class Browser : public RefCounted {
 public:
  virtual RefPtr<BrowserHost> GetHost() = 0;
  virtual RefPtr<Frame> GetMainFrame() = 0;
  virtual RefPtr<Frame> GetFrame(const std::string& identifier) = 0;
  virtual bool IsSame(const RefPtr<Browser>& that) = 0;
  virtual int GetIdentifier() = 0;
  virtual bool IsPopup() = 0;
};

class View : public RefCounted {};

class BrowserView : public View {
 public:
  // The browser appears when the view's window has been created.
  static RefPtr<BrowserView> CreateBrowserView(RefPtr<Client> client, const std::string& url);
  static RefPtr<BrowserView> GetForBrowser(const RefPtr<Browser>& browser);

  virtual RefPtr<Browser> GetBrowser() = 0;
  virtual RefPtr<Window> GetWindow() = 0;
  virtual void RequestFocus() = 0;
};

class WindowDelegate : public virtual RefCounted {
 public:
  virtual Size GetPreferredSize(RefPtr<View> /*view*/) { return {}; }
  virtual Size GetMinimumSize(RefPtr<View> /*view*/) { return {}; }
  virtual Size GetMaximumSize(RefPtr<View> /*view*/) { return {}; }
  virtual void OnWindowCreated(RefPtr<Window> /*window*/) {}
  virtual void OnWindowDestroyed(RefPtr<Window> /*window*/) {}
  virtual bool IsFrameless(RefPtr<Window> /*window*/) { return false; }
  virtual bool CanResize(RefPtr<Window> /*window*/) { return true; }
  virtual bool CanMaximize(RefPtr<Window> /*window*/) { return true; }
  virtual bool CanMinimize(RefPtr<Window> /*window*/) { return true; }
  virtual bool CanClose(RefPtr<Window> /*window*/) { return true; }
};

// The top-level window. The runtime has one: the one Chromium opens at
// start; CreateTopLevelWindow takes it over for the delegate.
class Window : public View {
 public:
  static RefPtr<Window> CreateTopLevelWindow(RefPtr<WindowDelegate> delegate);

  virtual void AddChildView(RefPtr<View> view) = 0;
  virtual void Show() = 0;
  virtual void Minimize() = 0;
  // Brings a minimised window back, raises it and makes it the active
  // window; a non-UI thread uses BrowserHost::RestoreAndRaiseWindow.
  virtual void Restore() = 0;
  // Raises the window and gives it the input focus.
  virtual void Activate() = 0;
  // Starts the close sequence: the delegate's CanClose decides.
  virtual void Close() = 0;
  virtual bool IsClosed() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual std::string GetTitle() = 0;
  virtual void SetDraggableRegions(const std::vector<DraggableRegion>& regions) = 0;
  // Any thread. 0 until Chromium's window has been found.
  virtual unsigned long GetWindowHandle() = 0;
};

}  // namespace deskhelp::runtime
