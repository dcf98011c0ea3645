// Internal to runtime/: the browser, its frames and its host.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/browser.h"
#include "runtime/client.h"

namespace deskhelp::runtime::internal {

class BrowserImpl;
class BrowserViewImpl;

class FrameImpl : public Frame {
 public:
  FrameImpl(BrowserImpl* browser, std::string id, bool main)
      : browser_(browser), id_(std::move(id)), main_(main) {}

  bool IsValid() override;
  bool IsMain() override { return main_; }
  std::string GetIdentifier() override { return id_; }
  std::string GetURL() override {
    std::lock_guard lock(mutex_);
    return url_;
  }
  RefPtr<Browser> GetBrowser() override;
  void ExecuteJavaScript(const std::string& code, const std::string& script_url,
                         int start_line) override;
  void EvaluateJavaScript(const std::string& code,
                          std::function<void(bool, const Json::Value&)> callback) override;
  void LoadString(const std::string& html, const std::string& url) override;
  void LoadURL(const std::string& url) override;
  bool SendProcessMessage(RefPtr<ProcessMessage> message) override;

  void SetURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    url_ = url;
  }
  void Invalidate() { valid_ = false; }
  // UI thread: whether a failed load goes on to Chromium's error page.
  void ExpectErrorPage(bool coming) {
    std::lock_guard lock(mutex_);
    error_page_coming_ = coming;
  }
  // UI thread, once the frame has stopped loading: true when that was the
  // error page, with the text LoadString gave for it meanwhile, if any.
  bool TakeErrorPage(std::optional<std::string>* html) {
    std::lock_guard lock(mutex_);
    bool coming = error_page_coming_;
    error_page_coming_ = false;
    html->swap(error_html_);
    error_html_.reset();
    return coming;
  }

  // IO thread: the text LoadString gave for the frame's next document.
  std::optional<std::string> TakePendingHtml() {
    std::lock_guard lock(mutex_);
    std::optional<std::string> html;
    html.swap(pending_html_);
    return html;
  }

  // UI thread.
  int http_status_ = 0;

 private:
  // Runtime.evaluate's parameters for this frame and the session to send
  // them to; none when the frame's script context is not known (yet, or
  // any more).
  struct Evaluation {
    Json::Value params;
    std::string session;
  };
  std::optional<Evaluation> EvaluateParams(const std::string& code);

  BrowserImpl* browser_;  // the browser outlives its frames' validity
  std::string id_;
  bool main_;
  std::atomic<bool> valid_{true};
  std::mutex mutex_;  // guards what follows
  std::string url_;
  bool error_page_coming_ = false;
  std::optional<std::string> error_html_;
  std::optional<std::string> pending_html_;
};

// Keeps its browser: a host may be used on any thread, after the browser
// closed too.
class HostImpl : public BrowserHost {
 public:
  explicit HostImpl(BrowserImpl* browser);
  ~HostImpl() override;
  RefPtr<Browser> GetBrowser() override;
  bool TryCloseBrowser() override;
  void CloseBrowser(bool force_close) override;
  unsigned long GetWindowHandle() override;
  bool RestoreAndRaiseWindow() override;

 private:
  RefPtr<BrowserImpl> browser_;
};

class BrowserImpl : public Browser {
 public:
  BrowserImpl(int id, std::string target, std::string session, RefPtr<Client> client, bool popup);
  ~BrowserImpl() override;

  RefPtr<BrowserHost> GetHost() override { return RefPtr<BrowserHost>(new HostImpl(this)); }
  RefPtr<Frame> GetMainFrame() override { return closed_ ? nullptr : RefPtr<Frame>(main_frame_); }
  RefPtr<Frame> GetFrame(const std::string& identifier) override {
    return RefPtr<Frame>(FindFrame(identifier));
  }
  bool IsSame(const RefPtr<Browser>& that) override { return that.get() == this; }
  int GetIdentifier() override { return id_; }
  bool IsPopup() override { return popup_; }

  RefPtr<FrameImpl> FindFrame(const std::string& id);
  RefPtr<FrameImpl> AddFrame(const std::string& id);
  void RemoveFrame(const std::string& id);
  // A frame's page-world script context, in the session of the renderer
  // that has the frame (the page's own, or an out-of-process iframe's).
  struct ScriptContext {
    std::string session;
    int id = 0;
  };
  // The frame's newest context; none when unknown.
  std::optional<ScriptContext> ContextFor(const std::string& frame);
  void AddContext(const std::string& session, int id, const std::string& frame);
  void RemoveContext(const std::string& session, int id);
  // The session's renderer cleared its contexts, or is gone.
  void ClearContexts(const std::string& session);
  // Drops the frames (breaking the frame -> browser cycle) once closed.
  void MarkClosed();

  const std::string& target() const { return target_; }
  const std::string& session() const { return session_; }
  const RefPtr<Client>& client() const { return client_; }
  bool closed() const { return closed_; }

  // The X window of the view's window, for any thread.
  std::atomic<unsigned long> window_handle_{0};

  // UI thread.
  bool started_ = false;  // events of the start-up page are not reported
  bool closing_ = false;
  // Once the start page is in, the start-up page leaves the history, so
  // the page may close its own window as a first page may.
  bool reset_history_ = false;
  std::string start_url_;
  RefPtr<BrowserViewImpl> view_;

 private:
  int id_;
  std::string target_;
  std::string session_;
  RefPtr<Client> client_;
  bool popup_;
  std::atomic<bool> closed_{false};
  RefPtr<FrameImpl> main_frame_;
  std::mutex mutex_;
  std::map<std::string, RefPtr<FrameImpl>> frames_;
  // Page-world contexts by (session, context id): their frame, and the
  // order they came in (a frame moving to another renderer has a new
  // context there before the old one is destroyed).
  struct ContextRecord {
    std::string frame;
    uint64_t order = 0;
  };
  std::map<std::pair<std::string, int>, ContextRecord> contexts_;
  uint64_t next_context_order_ = 1;
};

}  // namespace deskhelp::runtime::internal
