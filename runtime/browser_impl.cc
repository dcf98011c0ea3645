// Browsers: their creation on a Chromium page target, their frames and
// script contexts, closing, and their hosts.
#include "runtime/browser_impl.h"

#include <json/value.h>

#include "base/thread_check.h"
#include "runtime/context.h"
#include "runtime/page_script.h"
#include "runtime/window_impl.h"

namespace deskhelp::runtime::internal {

// --- Browser ------------------------------------------------------------------

BrowserImpl::BrowserImpl(int id, std::string target, std::string session, RefPtr<Client> client,
                         bool popup)
    : id_(id),
      target_(std::move(target)),
      session_(std::move(session)),
      client_(std::move(client)),
      popup_(popup) {
  // The main frame's id is the target id, so a lookup by that id finds it like any other frame.
  // RemoveFrame compares against main_frame_ to keep it in the map.
  main_frame_ = MakeRef<FrameImpl>(this, target_, true);
  frames_[target_] = main_frame_;
}

BrowserImpl::~BrowserImpl() = default;

RefPtr<FrameImpl> BrowserImpl::FindFrame(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = frames_.find(id);
  return it == frames_.end() ? nullptr : it->second;
}

// Calling this again with a known id returns the existing frame. For a new id, operator[] inserts
// an empty pointer that is filled before the lock is released, so no reader of the map meets a
// null entry.
RefPtr<FrameImpl> BrowserImpl::AddFrame(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto& frame = frames_[id];
  if (!frame) frame = MakeRef<FrameImpl>(this, id, false);
  return frame;
}

// An unknown id is ignored, and the main frame stays until MarkClosed. Others may still hold the
// removed frame, so it is invalidated as well as erased.
void BrowserImpl::RemoveFrame(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = frames_.find(id);
  if (it == frames_.end() || it->second == main_frame_) return;
  it->second->Invalidate();
  frames_.erase(it);
}

std::optional<BrowserImpl::ScriptContext> BrowserImpl::ContextFor(const std::string& frame) {
  std::lock_guard lock(mutex_);
  std::optional<ScriptContext> found;
  uint64_t newest = 0;
  for (auto& [key, record] : contexts_) {
    if (record.frame != frame || record.order < newest) continue;
    newest = record.order;
    found = ScriptContext{key.first, key.second};
  }
  return found;
}

void BrowserImpl::AddContext(const std::string& session, int id, const std::string& frame) {
  std::lock_guard lock(mutex_);
  contexts_[{session, id}] = {frame, next_context_order_++};
}

void BrowserImpl::RemoveContext(const std::string& session, int id) {
  std::lock_guard lock(mutex_);
  contexts_.erase({session, id});
}

void BrowserImpl::ClearContexts(const std::string& session) {
  std::lock_guard lock(mutex_);
  for (auto it = contexts_.begin(); it != contexts_.end();)
    it = it->first.first == session ? contexts_.erase(it) : std::next(it);
}

// closed_ is set before the lock is taken, so GetMainFrame already answers null while the maps are
// being emptied.
void BrowserImpl::MarkClosed() {
  closed_ = true;
  std::lock_guard lock(mutex_);
  for (auto& [id, frame] : frames_) frame->Invalidate();
  frames_.clear();
  contexts_.clear();
}

// --- Host ---------------------------------------------------------------------

HostImpl::HostImpl(BrowserImpl* browser) : browser_(browser) {}
HostImpl::~HostImpl() = default;

RefPtr<Browser> HostImpl::GetBrowser() { return RefPtr<Browser>(browser_); }

bool HostImpl::TryCloseBrowser() {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (browser_->closed()) return true;
  if (!browser_->closing_) CloseBrowser(false);
  return false;
}

void HostImpl::CloseBrowser(bool force_close) {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (browser_->closed() || !g_context) return;
  browser_->closing_ = true;
  if (force_close) {
    Json::Value params;
    params["targetId"] = browser_->target();
    g_context->Send("Target.closeTarget", params, "");
  } else {
    g_context->Send("Page.close", Json::Value(), browser_->session());
  }
}

unsigned long HostImpl::GetWindowHandle() { return browser_->window_handle_; }

bool HostImpl::RestoreAndRaiseWindow() {
  unsigned long xid = browser_->window_handle_;
  if (!xid || browser_->closed()) return false;
  // The runtime's own connection belongs to the UI thread; a connection
  // per call costs a millisecond, and access requests are rare.
  std::unique_ptr<X11Connection> x11 = X11Connection::Open();
  if (!x11) return false;
  x11->Restore(xid);
  SendFromAnyThread("Page.bringToFront", Json::Value(), browser_->session());
  return true;
}

// --- Creation and closing -------------------------------------------------------

namespace {

// The program's own patterns, and every document, whose navigation the
// request handler may cancel (OnBeforeBrowse).
Json::Value FetchPatterns(const Settings& settings) {
  Json::Value fetch;
  // These entries name no resource type, so they match requests of every type. With one configured
  // pattern the result has two entries: that pattern, and "*" limited to documents.
  for (const auto& pattern : settings.intercept_url_patterns) {
    Json::Value entry;
    entry["urlPattern"] = pattern;
    fetch["patterns"].append(entry);
  }
  Json::Value documents;
  documents["urlPattern"] = "*";
  documents["resourceType"] = "Document";
  fetch["patterns"].append(documents);
  return fetch;
}

// Child targets start paused and stay so until Runtime.runIfWaitingForDebugger, which
// AttachFrameTarget sends after its setup. With `flatten`, each child gets a session id of its own
// on the same connection.
Json::Value FrameAutoAttach() {
  Json::Value attach;
  attach["autoAttach"] = true;
  attach["waitForDebuggerOnStart"] = true;
  attach["flatten"] = true;
  return attach;
}

}  // namespace

// Enters the browser under its target and session before sending any command, then returns without
// waiting for Chromium. OnAfterCreated and `ready` follow later through `created`.
RefPtr<BrowserImpl> Context::CreateBrowser(const std::string& target, const std::string& session,
                                           RefPtr<Client> client, bool popup,
                                           std::function<void()> ready) {
  auto browser = MakeRef<BrowserImpl>(next_browser_id++, target, session, client, popup);
  browsers[target] = browser;
  {
    std::lock_guard lock(mutex);
    sessions[session] = browser;
  }
  // The menu handler is asked once, here, with a sample menu of five items. If it removes all
  // five, the count is 0 and the page script is built to suppress the menu; if even one is left,
  // it is not.
  bool suppress_menu = false;
  if (auto* menu = client ? client->GetContextMenuHandler() : nullptr) {
    auto model = MakeRef<MenuModel>();
    for (const char* item : {"Back", "Forward", "Reload", "Print", "Inspect"}) model->AddItem(item);
    menu->OnBeforeContextMenu(browser, browser->GetMainFrame(), MakeRef<ContextMenuParams>(),
                              model);
    suppress_menu = model->GetCount() == 0;
  }

  Send("Page.enable", Json::Value(), session);
  Send("Network.enable", Json::Value(), session);
  Send("Runtime.enable", Json::Value(), session);
  // The binding is exposed only in the world named kWorld, not to the page's own scripts. The
  // script below must use the same world name, or it would not find the binding.
  Json::Value binding;
  binding["name"] = kBinding;
  binding["executionContextName"] = kWorld;
  Send("Runtime.addBinding", binding, session);
  Json::Value script;
  script["source"] = BuildPageScript(kBinding, suppress_menu);
  script["worldName"] = kWorld;
  // Also runs the script in documents that already exist; otherwise it would first run in the next
  // one.
  script["runImmediately"] = true;
  Send("Page.addScriptToEvaluateOnNewDocument", script, session);
  bridge->Install(session);
  // Out-of-process iframes attach to this session, paused until set up.
  Send("Target.setAutoAttach", FrameAutoAttach(), session);
  // The browser may close before this runs, in which case neither OnAfterCreated nor `ready` is
  // called. The captured reference keeps the object alive until then.
  auto created = [browser, ready](bool, const Json::Value&) {
    if (browser->closed()) return;
    if (auto* life = browser->client() ? browser->client()->GetLifeSpanHandler() : nullptr)
      life->OnAfterCreated(browser);
    if (ready) ready();
  };
  if (client && client->GetRequestHandler()) {
    Json::Value fetch = FetchPatterns(settings);
    // Interception must be in place before the first request: the browser
    // counts as created once Chromium confirms it. The commands above go to
    // the page's renderer, which may not run yet; Chromium keeps them for
    // it and for the documents that follow.
    Send("Fetch.enable", fetch, session, TID_UI, created);
  } else {
    PostTask(TID_UI, [created] { created(true, Json::Value()); });
  }
  return browser;
}

// Gives a frame's own session the same browser as the page's session, so one browser can have
// several entries in `sessions`. Auto-attach is set here too, so that frames nested inside this
// one are also attached.
void Context::AttachFrameTarget(const RefPtr<BrowserImpl>& browser, const std::string& session,
                                bool waiting) {
  {
    std::lock_guard lock(mutex);
    sessions[session] = browser;
  }
  Send("Page.enable", Json::Value(), session);
  Send("Network.enable", Json::Value(), session);
  Send("Runtime.enable", Json::Value(), session);
  bridge->Install(session);
  Send("Target.setAutoAttach", FrameAutoAttach(), session);
  // Releases a paused frame. With a request handler this waits for the reply to Fetch.enable, so
  // the frame's first request cannot go out before interception is in place.
  auto resume = [this, session, waiting](bool, const Json::Value&) {
    if (waiting) Send("Runtime.runIfWaitingForDebugger", Json::Value(), session);
  };
  const RefPtr<Client>& client = browser->client();
  if (client && client->GetRequestHandler())
    Send("Fetch.enable", FetchPatterns(settings), session, TID_UI, resume);
  else
    resume(true, Json::Value());
}

void Context::BrowserClosed(RefPtr<BrowserImpl> browser) {
  if (browser->closed()) return;
  browsers.erase(browser->target());
  {
    std::lock_guard lock(mutex);
    for (auto it = sessions.begin(); it != sessions.end();)
      it = it->second == browser ? sessions.erase(it) : std::next(it);
  }
  bridge->OnBrowserClosed(browser);
  auto* life = browser->client() ? browser->client()->GetLifeSpanHandler() : nullptr;
  if (life) life->DoClose(browser);
  browser->MarkClosed();
  browser->window_handle_ = 0;
  if (life) life->OnBeforeClose(browser);
  RefPtr<BrowserViewImpl> view = browser->view_;
  if (view) {
    view->browser_.reset();
    RefPtr<WindowImpl> win = view->window_;
    // With the browser gone, the window's delegate is asked again.
    if (win && !win->IsClosed()) {
      if (!win->delegate_ || win->delegate_->CanClose(win) || chromium_gone) win->Destroy();
    }
  }
  browser->view_.reset();
}

void Context::MainFrameCommitted(const RefPtr<BrowserImpl>& browser, const std::string& url) {
  RefPtr<Frame> main = browser->GetMainFrame();
  if (!main || url.empty()) return;
  static_cast<FrameImpl*>(main.get())->SetURL(url);
  if (url != boot_url) ForgetStartUpPage(browser);
}

void Context::ForgetStartUpPage(const RefPtr<BrowserImpl>& browser) {
  if (!browser->reset_history_) return;
  // The events that tell of the start page's commit come from its
  // renderer, and may arrive before the browser's history has taken the
  // commit in; a reset then keeps the start-up page (the last committed
  // entry), which stays behind the start page. So the history is read
  // first, and reset only once the start page is its current entry; until
  // then the next commit or load end asks again.
  Send("Page.getNavigationHistory", Json::Value(), browser->session(), TID_UI,
       [this, browser](bool ok, const Json::Value& history) {
         if (!ok || browser->closed() || !browser->reset_history_) return;
         const Json::Value& entries = history["entries"];
         const int current = history["currentIndex"].asInt();
         if (!entries.isArray() || current < 0 || current >= static_cast<int>(entries.size()))
           return;
         if (entries[current]["url"].asString() == boot_url) return;
         browser->reset_history_ = false;
         if (entries.size() > 1)
           Send("Page.resetNavigationHistory", Json::Value(), browser->session());
       });
}

}  // namespace deskhelp::runtime::internal
