// The browser runtime: Chromium as a child process, driven over the DevTools
// pipe. The pipe's reader thread hands every event to the UI thread, in
// arrival order, except paused requests, which go to the IO thread. All
// browser, frame and window state lives on the UI thread; the few things the
// IO thread and ExecuteJavaScript need are behind a lock.
#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/logging.h"
#include "base/thread_check.h"
#include "runtime/app.h"
#include "runtime/browser.h"
#include "runtime/chromium_process.h"
#include "runtime/client.h"
#include "runtime/devtools_pipe.h"
#include "runtime/page_script.h"
#include "runtime/task.h"
#include "runtime/x11_window.h"

namespace deskhelp::runtime {
namespace {

using std::chrono::milliseconds;

// The injected page script runs in an isolated script world of this name. CreateBrowser exposes
// the binding only to that world, so a page's own scripts do not find kBinding among their
// globals.
constexpr char kWorld[] = "deskhelp-runtime";
constexpr char kBinding[] = "__deskhelpRuntime";
// Bounds the one blocking question Initialize puts to a freshly launched Chromium. Commands sent
// later go out without waiting for an answer.
constexpr milliseconds kAnswerTimeout{20000};

// Switches of the program's command line that the runtime sets itself or
// that would open Chromium up behind the program's back.
const std::set<std::string> kReservedSwitches = {"type",
                                                 "url",
                                                 "app",
                                                 "user-data-dir",
                                                 "window-size",
                                                 "remote-debugging-pipe",
                                                 "remote-debugging-port",
                                                 "remote-debugging-address",
                                                 "remote-allow-origins",
                                                 "remote-debugging-io-pipes"};

class BrowserImpl;
class FrameImpl;
class WindowImpl;
class BrowserViewImpl;

// DevTools messages are JSON text, so the body that Proceed hands to Fetch.fulfillRequest has to
// travel as Base64. Empty input gives an empty string.
std::string Base64(const std::string& data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three bytes, four characters each: 5 bytes give (5 + 2) / 3 * 4 =
  // 8, and 6 bytes give 8 as well.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise turn negative
    // and its sign bits would overwrite the neighbouring bytes.
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. The single byte "M" (0x4D) gives v = 0x4D0000, whose first two
  // groups are 19 and 16, so the output is "TQ=="; with two bytes left, the third character
  // carries data and only one '=' follows.
  if (i < data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Text that does not parse gives a null value rather than an error, so a caller must test the type
// of the result, as OnBinding does with isObject.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return {};
  return value;
}

// Four numbers of eight hex digits each give 32 characters; part has a ninth byte for the
// terminator. The token goes into the boot page's title and thereby makes boot_url different on
// each run.
std::string RandomToken() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    snprintf(part, sizeof part, "%08x", device());
    token += part;
  }
  return token;
}

// ---------------------------------------------------------------------------

struct Context {
  Settings settings;
  RefPtr<App> app;
  std::unique_ptr<TaskThreads> threads;
  // Shutdown moves this out while the context still exists. From then on it is null, and Send
  // drops commands instead of touching a pipe that is being closed.
  std::unique_ptr<ChromiumProcess> chromium;
  std::unique_ptr<X11Connection> x11;
  // Part of boot_url, which is how the event code recognises the start-up page and keeps its title
  // and load events from the program.
  std::string boot_title;
  std::string boot_url;  // the page Chromium opens with, never reported
  // Does not stop anything by itself: it makes Shutdown return false, so that the program learns
  // that the run ended badly.
  bool failed = false;   // UI thread
  // SIGINT, SIGTERM and SIGHUP close the browsers like a close request, so
  // that Chromium and its profile directory go with the program.
  sigset_t signals;
  // The signal mask from before Initialize blocked the three signals; StopSignalThread puts it
  // back.
  sigset_t previous_mask;
  std::thread signal_thread;
  std::atomic<bool> stop_signal_thread{false};
  // Set first thing in OnChromiumGone. It lets BrowserClosed destroy a window even when its
  // delegate refuses, and tells Shutdown that there is nobody left to send Browser.close to.
  bool chromium_gone = false;

  // UI thread.
  std::string initial_target;  // the window Chromium opened at start
  // Set together with initial_target when the first page attaches. AddChildView needs both to take
  // the start window over as the main browser.
  std::string initial_session;
  RefPtr<WindowImpl> window;
  RefPtr<Client> main_client;                           // clients of pop-ups come from their opener
  std::map<std::string, RefPtr<BrowserImpl>> browsers;  // by target id
  // Holds document loads in flight, because the later response and failure events name only the
  // request. An entry comes with Network.requestWillBeSent and goes when the load finishes or
  // fails.
  std::map<std::string, std::pair<std::string, std::string>> documents;  // request -> frame, url
  int next_browser_id = 1;

  // Shared with the IO thread and ExecuteJavaScript callers.
  std::mutex mutex;
  // Changed on the UI thread, but read by the IO thread for paused requests, hence the mutex.
  // CreateBrowser and BrowserClosed keep it in step with browsers.
  std::map<std::string, RefPtr<BrowserImpl>> sessions;  // by session id
  std::atomic<uint64_t> next_request_id{1};

  // An empty session addresses the browser itself, any other the page attached under that id.
  // Without Chromium the command is dropped and reply is not called, so a caller who needs an
  // answer must find out first, as SendFromAnyThread does.
  void Send(const std::string& method, const Json::Value& params, const std::string& session,
            ThreadId reply_thread = TID_UI,
            std::function<void(bool, const Json::Value&)> reply = nullptr) {
    if (!chromium) return;
    DevToolsPipe::ReplyCallback forward;
    if (reply) {
      // The reply is posted to the wanted thread rather than run where the pipe delivers it. The
      // result is captured by value because the reference is good only during this call.
      forward = [reply_thread, reply](bool ok, const Json::Value& result) {
        PostTask(reply_thread, [reply, ok, result] { reply(ok, result); });
      };
    }
    chromium->pipe().Send(method, params, session, std::move(forward));
  }

  // Ends the message loop after a start-up failure. The cleaning up is left to Shutdown, which
  // then returns false.
  void Fail(const std::string& message) {
    DH_LOG(ERROR) << message;
    failed = true;
    QuitMessageLoop();
  }

  // The counted reference is taken while the lock is held, so the browser stays alive for the
  // caller even if BrowserClosed removes it a moment later. Unknown and already closed sessions
  // give null.
  RefPtr<BrowserImpl> BrowserForSession(const std::string& session) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(session);
    return it == sessions.end() ? nullptr : it->second;
  }

  void OnEvent(const Json::Value& message);
  void OnRequestPaused(const Json::Value& message);
  void OnChromiumGone();
  void OnSignal(int signal);
  void OnAttached(const Json::Value& params);
  void StartMainBrowser();
  void FindWindow(int attempt);
  RefPtr<BrowserImpl> CreateBrowser(const std::string& target, const std::string& session,
                                    RefPtr<Client> client, bool popup, std::function<void()> ready);
  void BrowserClosed(RefPtr<BrowserImpl> browser);
  void OnBinding(const RefPtr<BrowserImpl>& browser, const Json::Value& params);
  void MainFrameCommitted(const RefPtr<BrowserImpl>& browser, const std::string& url);
};

// Set by Initialize once Chromium has been launched, and null again after a failed first answer or
// at the end of Shutdown. The public functions take null to mean that no runtime is up.
Context* g_context = nullptr;
// Guards g_context and its Chromium against the end of Shutdown for the
// threads other than UI (IO, and callers of ExecuteJavaScript).
std::shared_mutex g_context_mutex;

// For any thread: nothing is sent once the runtime shuts down (returns
// false then). Sent from the calling thread, never posted, so that the calls
// of one thread reach Chromium in the order made.
bool SendFromAnyThread(const std::string& method, const Json::Value& params,
                       const std::string& session, ThreadId reply_thread = TID_UI,
                       std::function<void(bool, const Json::Value&)> reply = nullptr) {
  // Shared, so that several threads can send at once. It is held through Send because Shutdown
  // takes the same mutex exclusively before it moves the pipe's owner away; checking and then
  // sending without it could use a pipe being destroyed.
  std::shared_lock lock(g_context_mutex);
  if (!g_context || !g_context->chromium) return false;
  g_context->Send(method, params, session, reply_thread, std::move(reply));
  return true;
}

// The thread looks at the flag at least every 100 ms, so the join is short. It must happen before
// the context is deleted, since the thread reads the context's fields, and before the old mask
// returns, so that the signals have their default effect only after the watcher is gone.
void StopSignalThread(Context* ctx) {
  ctx->stop_signal_thread = true;
  if (ctx->signal_thread.joinable()) ctx->signal_thread.join();
  pthread_sigmask(SIG_SETMASK, &ctx->previous_mask, nullptr);
}

// ---------------------------------------------------------------------------

class FrameImpl : public Frame {
 public:
  FrameImpl(BrowserImpl* browser, std::string id, bool main)
      : browser_(browser), id_(std::move(id)), main_(main) {}

  // False once the frame was removed or its browser closed. The methods that send commands ask
  // this first, so a reference the program kept too long does nothing instead of addressing a page
  // that is gone.
  bool IsValid() override;
  bool IsMain() override { return main_; }
  std::string GetIdentifier() override { return id_; }
  // Returns a copy made under the lock, since the UI thread may store a new address while another
  // thread asks.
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

  void SetURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    url_ = url;
  }
  // One way only: no code makes a frame valid again, and a frame that comes back under the same id
  // gets a new object.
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
    // Swapping and then resetting leaves the frame without text whatever the caller's variable
    // held before. Both the flag and the text are used up here, so the next stop of the frame
    // counts as an ordinary load.
    html->swap(error_html_);
    error_html_.reset();
    return coming;
  }

  // UI thread.
  int http_status = 0;

 private:
  Json::Value EvaluateParams(const std::string& code);

  BrowserImpl* browser_;  // the browser outlives its frames' validity
  RefPtr<Browser> keep_;  // set on first GetBrowser
  std::string id_;
  bool main_;
  std::atomic<bool> valid_{true};
  std::mutex mutex_;  // guards what follows
  std::string url_;
  bool error_page_coming_ = false;
  std::optional<std::string> error_html_;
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
  // The main frame is registered under the target id because Chromium gives a page's main frame
  // the same id as its target. Frame events for that id therefore find this object and do not
  // create a second one. The frame only stores the pointer, so passing this from the constructor
  // is possible.
  BrowserImpl(int id, std::string target, std::string session, RefPtr<Client> client, bool popup)
      : id_(id),
        target_(std::move(target)),
        session_(std::move(session)),
        client_(std::move(client)),
        popup_(popup) {
    main_frame_ = MakeRef<FrameImpl>(this, target_, true);
    frames_[target_] = main_frame_;
  }

  RefPtr<BrowserHost> GetHost() override { return RefPtr<BrowserHost>(new HostImpl(this)); }
  // Null as soon as the browser is closed, although main_frame_ itself is still held. Callers on
  // the UI thread have to allow for this after BrowserClosed.
  RefPtr<Frame> GetMainFrame() override { return closed_ ? nullptr : RefPtr<Frame>(main_frame_); }
  RefPtr<Frame> GetFrame(const std::string& identifier) override {
    return RefPtr<Frame>(FindFrame(identifier));
  }
  bool IsSame(const RefPtr<Browser>& that) override { return that.get() == this; }
  int GetIdentifier() override { return id_; }
  bool IsPopup() override { return popup_; }

  RefPtr<FrameImpl> FindFrame(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(id);
    return it == frames_.end() ? nullptr : it->second;
  }
  // Returns the frame already known under this id, or makes a child frame. Page.frameAttached and
  // Page.frameNavigated can both call it, in either order, without replacing an object that the
  // program holds.
  RefPtr<FrameImpl> AddFrame(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto& frame = frames_[id];
    if (!frame) frame = MakeRef<FrameImpl>(this, id, false);
    return frame;
  }
  // The main frame stays for the life of the browser. A child is invalidated before it is erased,
  // because the program may still hold a reference to it.
  void RemoveFrame(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(id);
    if (it == frames_.end() || it->second == main_frame_) return;
    it->second->Invalidate();
    frames_.erase(it);
  }
  // Page-world script context of a frame, 0 when unknown.
  int ContextFor(const std::string& frame) {
    // The map runs from context to frame, since the event that destroys a context names only the
    // context. The search therefore goes through the values; 0 tells EvaluateParams that it has no
    // id to send.
    std::lock_guard lock(mutex_);
    for (auto& [id, f] : contexts_)
      if (f == frame) return id;
    return 0;
  }
  void AddContext(int id, const std::string& frame) {
    std::lock_guard lock(mutex_);
    contexts_[id] = frame;
  }
  void RemoveContext(int id) {
    std::lock_guard lock(mutex_);
    contexts_.erase(id);
  }
  void ClearContexts() {
    std::lock_guard lock(mutex_);
    contexts_.clear();
  }
  // Drops the frames (breaking the frame -> browser cycle) once closed.
  void MarkClosed() {
    // Set before the maps are emptied, so that from here on GetMainFrame gives null and frames
    // report themselves invalid, also on other threads.
    closed_ = true;
    std::lock_guard lock(mutex_);
    for (auto& [id, frame] : frames_) frame->Invalidate();
    frames_.clear();
    contexts_.clear();
  }

  const std::string& target() const { return target_; }
  const std::string& session() const { return session_; }
  const RefPtr<Client>& client() const { return client_; }
  bool closed() const { return closed_; }

  // The X window of the view's window, for any thread.
  std::atomic<unsigned long> window_handle{0};

  // UI thread.
  bool started = false;  // events of the start-up page are not reported
  // Set by the first close request. TryCloseBrowser is asked again while the page is still
  // closing, and this keeps it from sending a further Page.close each time.
  bool closing = false;
  // Once the start page is in, the start-up page leaves the history, so
  // the page may close its own window as a first page may.
  bool reset_history = false;
  std::string start_url;
  // Null for pop-ups, which have no view of the program's. Browser and view hold each other, so
  // BrowserClosed and Shutdown must reset this or neither would be freed.
  RefPtr<BrowserViewImpl> view;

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
  std::map<int, std::string> contexts_;  // page-world contexts -> frame
};

// Carries client and address until a window takes the view: only WindowImpl::AddChildView creates
// the browser. GetBrowser gives null before that and again once the browser has closed.
class BrowserViewImpl : public BrowserView {
 public:
  BrowserViewImpl(RefPtr<Client> client, std::string url)
      : client_(std::move(client)), url_(std::move(url)) {}
  RefPtr<Browser> GetBrowser() override {
    DH_CHECK(CurrentlyOn(TID_UI));
    return RefPtr<Browser>(browser_);
  }
  RefPtr<Window> GetWindow() override;
  void RequestFocus() override;

  const RefPtr<Client>& client() const { return client_; }
  const std::string& url() const { return url_; }
  RefPtr<BrowserImpl> browser_;
  // Window and view refer to each other; WindowImpl::Destroy breaks that cycle, and BrowserClosed
  // the one through browser_.
  RefPtr<WindowImpl> window_;

 private:
  RefPtr<Client> client_;
  std::string url_;
};

// Stands for the window that Chromium opened; no X window is created here. Until FindWindow has
// found it, xid_ is 0 and the calls that act on the X window do nothing. Closing goes through the
// delegate, and Destroy ends this object's part even when Chromium's window is already gone.
class WindowImpl : public Window {
 public:
  explicit WindowImpl(RefPtr<WindowDelegate> delegate) : delegate_(std::move(delegate)) {}

  void AddChildView(RefPtr<View> view) override;
  void Show() override { Activate(); }
  void Minimize() override {
    DH_CHECK(CurrentlyOn(TID_UI));
    if (g_context && xid_) g_context->x11->Minimize(xid_);
  }
  void Restore() override;
  void Activate() override {
    DH_CHECK(CurrentlyOn(TID_UI));
    if (g_context && xid_) g_context->x11->Activate(xid_);
  }
  void Close() override;
  bool IsClosed() override {
    DH_CHECK(CurrentlyOn(TID_UI));
    return closed_;
  }
  void SetTitle(const std::string& title) override {
    DH_CHECK(CurrentlyOn(TID_UI));
    title_ = title;
    if (g_context && xid_) g_context->x11->SetTitle(xid_, title);
  }
  std::string GetTitle() override {
    DH_CHECK(CurrentlyOn(TID_UI));
    return title_;
  }
  void SetDraggableRegions(const std::vector<DraggableRegion>& regions) override {
    DH_CHECK(CurrentlyOn(TID_UI));
    // Replaces the whole list, whose order counts in IsDraggable.
    regions_ = regions;
  }
  unsigned long GetWindowHandle() override { return xid_; }
  // UI thread: Chromium's window has been found.
  void SetWindowHandle(unsigned long xid) {
    // The browser gets its own copy of the handle because HostImpl reads it from other threads.
    // When the browser does not exist yet, AddChildView copies the handle later.
    xid_ = xid;
    if (view_ && view_->browser_) view_->browser_->window_handle = xid;
  }

  // A point in page coordinates lies in a drag area: later regions override
  // earlier ones, as nested elements come after their parents.
  bool IsDraggable(int x, int y) const {
    // The last region that contains the point decides. A title bar marked draggable followed by a
    // button inside it marked not draggable gives true and then false over the button, so a press
    // there does not move the window.
    bool draggable = false;
    for (const auto& region : regions_)
      if (region.bounds.Contains(x, y)) draggable = region.draggable;
    return draggable;
  }
  void Destroy() {
    // Runs its body once. closed_ is set before the delegate is told, so a delegate that closes
    // the window again from OnWindowDestroyed ends here. The view is let go last and is still
    // attached during that call.
    if (closed_) return;
    closed_ = true;
    RefPtr<WindowDelegate> delegate = delegate_;
    if (delegate) delegate->OnWindowDestroyed(RefPtr<Window>(this));
    if (view_) view_->window_.reset();
    view_.reset();
  }

  RefPtr<WindowDelegate> delegate_;
  RefPtr<BrowserViewImpl> view_;
  std::atomic<unsigned long> xid_{0};  // written on the UI thread only
  bool close_requested_ = false;
  // Drag in progress: pointer and window position at its start.
  bool dragging_ = false;
  int drag_pointer_x_ = 0, drag_pointer_y_ = 0, drag_window_x_ = 0, drag_window_y_ = 0;

 private:
  bool closed_ = false;
  std::string title_;
  std::vector<DraggableRegion> regions_;
};

// --- Frame ------------------------------------------------------------------

bool FrameImpl::IsValid() { return valid_ && !browser_->closed(); }

RefPtr<Browser> FrameImpl::GetBrowser() { return RefPtr<Browser>(browser_); }

// Runtime.evaluate without a contextId runs in the page's default context, which is the main
// frame's own. A child frame has to name its context, as recorded by AddContext.
Json::Value FrameImpl::EvaluateParams(const std::string& code) {
  Json::Value params;
  params["expression"] = code;
  if (!main_) {
    int context = browser_->ContextFor(id_);
    if (context) params["contextId"] = context;
  }
  return params;
}

void FrameImpl::ExecuteJavaScript(const std::string& code, const std::string& script_url,
                                  int /*start_line*/) {
  if (!IsValid()) return;
  // The sourceURL comment makes Chromium name the script in error messages. It starts on a new
  // line so that code ending in a // comment does not swallow it. A script_url with a line break
  // is left out, because what follows the break would run as code.
  std::string text = code;
  if (!script_url.empty() && script_url.find_first_of("\r\n") == std::string::npos)
    text += "\n//# sourceURL=" + script_url;
  // No reply is asked for: an error in the script is not reported back. EvaluateJavaScript is the
  // method for callers who need the outcome.
  SendFromAnyThread("Runtime.evaluate", EvaluateParams(text), browser_->session());
}

void FrameImpl::EvaluateJavaScript(const std::string& code,
                                   std::function<void(bool, const Json::Value&)> callback) {
  // Failures found here are posted like real answers, so the callback runs as a task on the UI
  // thread and not inside this call. A caller holding a lock can rely on that.
  auto fail = [callback] { PostTask(TID_UI, [callback] { callback(false, Json::Value()); }); };
  if (!IsValid()) {
    fail();
    return;
  }
  Json::Value params = EvaluateParams(code);
  // Asks for the value itself as JSON in place of a handle to an object in the page. With
  // awaitPromise, a promise is settled first and its value is what comes back.
  params["returnByValue"] = true;
  params["awaitPromise"] = true;
  bool sent = SendFromAnyThread("Runtime.evaluate", params, browser_->session(), TID_UI,
                                [callback](bool ok, const Json::Value& result) {
                                  // Two failures end here: the command was refused, or the script
                                  // threw. The callback gets the exception details where there are
                                  // any, otherwise null.
                                  if (!ok || result.isMember("exceptionDetails")) {
                                    callback(false, result["exceptionDetails"]);
                                    return;
                                  }
                                  // A script that yields undefined has no value member in its
                                  // answer, so the callback gets success with a null value.
                                  callback(true, result["result"]["value"]);
                                });
  if (!sent) fail();
}

// Replaces the document's content in place, without a navigation. The html goes to Chromium
// directly or, while an error page is on its way, waits in error_html_ until
// Page.frameStoppedLoading.
void FrameImpl::LoadString(const std::string& html, const std::string& /*url*/) {
  if (!IsValid()) return;
  {
    std::lock_guard lock(mutex_);
    // Set by ExpectErrorPage just before OnLoadError is called, so this is the path for a handler
    // that supplies its own error page. Sent at once, the text would be overwritten by Chromium's
    // page. A second call replaces the first text.
    if (error_page_coming_) {
      // Chromium has yet to commit its own error page; ours replaces it then.
      error_html_ = html;
      return;
    }
  }
  Json::Value params;
  params["frameId"] = id_;
  params["html"] = html;
  SendFromAnyThread("Page.setDocumentContent", params, browser_->session());
}

void FrameImpl::LoadURL(const std::string& url) {
  if (!IsValid()) return;
  Json::Value params;
  params["url"] = url;
  // Without the frame id Page.navigate would navigate the main frame, also when called on a child.
  params["frameId"] = id_;
  SendFromAnyThread("Page.navigate", params, browser_->session());
}

// --- Host ---------------------------------------------------------------------

HostImpl::HostImpl(BrowserImpl* browser) : browser_(browser) {}
HostImpl::~HostImpl() = default;

RefPtr<Browser> HostImpl::GetBrowser() { return RefPtr<Browser>(browser_); }

// False means that closing is under way, not that it was refused. A delegate can return this from
// CanClose: the window stays, Chromium closes the page, and BrowserClosed then asks the delegate
// again, when the answer is true.
bool HostImpl::TryCloseBrowser() {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (browser_->closed()) return true;
  if (!browser_->closing) CloseBrowser(false);
  return false;
}

void HostImpl::CloseBrowser(bool force_close) {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (browser_->closed() || !g_context) return;
  browser_->closing = true;
  // A forced close is a command to the browser itself and names the target. The other way asks the
  // page through its own session, and Page.close runs its beforeunload handlers.
  if (force_close) {
    Json::Value params;
    params["targetId"] = browser_->target();
    g_context->Send("Target.closeTarget", params, "");
  } else {
    g_context->Send("Page.close", Json::Value(), browser_->session());
  }
}

unsigned long HostImpl::GetWindowHandle() { return browser_->window_handle; }

bool HostImpl::RestoreAndRaiseWindow() {
  // Read once into a local, since the UI thread may set the handle to 0 between the test and its
  // use.
  unsigned long xid = browser_->window_handle;
  if (!xid || browser_->closed()) return false;
  // The runtime's own connection belongs to the UI thread; a connection
  // per call costs a millisecond, and access requests are rare.
  std::unique_ptr<X11Connection> x11 = X11Connection::Open();
  if (!x11) return false;
  x11->Restore(xid);
  SendFromAnyThread("Page.bringToFront", Json::Value(), browser_->session());
  return true;
}

// --- Views ------------------------------------------------------------------

RefPtr<Window> BrowserViewImpl::GetWindow() {
  DH_CHECK(CurrentlyOn(TID_UI));
  return RefPtr<Window>(window_);
}

void BrowserViewImpl::RequestFocus() {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (window_) window_->Activate();
}

void WindowImpl::Restore() {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (!g_context || !xid_) return;
  g_context->x11->Restore(xid_);
  if (view_ && view_->browser_)
    g_context->Send("Page.bringToFront", Json::Value(), view_->browser_->session());
}

void WindowImpl::AddChildView(RefPtr<View> view) {
  DH_CHECK(CurrentlyOn(TID_UI));
  auto* browser_view = dynamic_cast<BrowserViewImpl*>(view.get());
  // Ignored are views of another kind, a call without a runtime, and a second view: a window takes
  // one browser view, and Chromium has one start window to give.
  if (!browser_view || !g_context || view_) return;
  view_ = RefPtr<BrowserViewImpl>(browser_view);
  view_->window_ = RefPtr<WindowImpl>(this);
  // The browser is Chromium's start window, taken over now.
  Context* ctx = g_context;
  RefPtr<BrowserViewImpl> bv = view_;
  // Set before the browser is created, because a pop-up that attaches later gets its client from
  // here; without one, OnAttached lets it run unmanaged.
  ctx->main_client = bv->client();
  RefPtr<BrowserImpl> browser =
      ctx->CreateBrowser(ctx->initial_target, ctx->initial_session, bv->client(), false, [ctx, bv] {
        // Read through the view, as bv->browser_ is assigned only after CreateBrowser returned.
        // That works because CreateBrowser runs this callback from a later task in both of its
        // branches; called directly, it would find null and the start page would not load.
        RefPtr<BrowserImpl> browser = bv->browser_;
        if (!browser || browser->closed()) return;
        browser->start_url = bv->url();
        // Must be set before the navigation is sent, or the first events of the start page would
        // be dropped like those of the start-up page.
        browser->started = true;
        // The browser navigates at once: the start-up page need not have
        // loaded (it needs a renderer of its own, which then goes unused).
        // When it had already been committed, it leaves the history once
        // the start page is in, so the page may close its own window as a
        // first page may.
        browser->reset_history = true;
        Json::Value params;
        params["url"] = bv->url();
        ctx->Send("Page.navigate", params, browser->session());
      });
  bv->browser_ = browser;
  browser->view = bv;
  // FindWindow stored the handle before it called the delegate, and the browser did not exist
  // then, so it is copied now.
  browser->window_handle = xid_.load();
}

void WindowImpl::Close() {
  DH_CHECK(CurrentlyOn(TID_UI));
  if (closed_) return;
  // A refusing delegate leaves the window open; the later way out is BrowserClosed, which puts the
  // question again once the page has gone.
  close_requested_ = true;
  RefPtr<WindowDelegate> delegate = delegate_;
  if (!delegate || delegate->CanClose(RefPtr<Window>(this))) Destroy();
}

// --- Context ------------------------------------------------------------------

RefPtr<BrowserImpl> Context::CreateBrowser(const std::string& target, const std::string& session,
                                           RefPtr<Client> client, bool popup,
                                           std::function<void()> ready) {
  // The browser enters both maps before any command is sent, so that events caused by these
  // commands find it.
  auto browser = MakeRef<BrowserImpl>(next_browser_id++, target, session, client, popup);
  browsers[target] = browser;
  {
    std::lock_guard lock(mutex);
    sessions[session] = browser;
  }
  // The client is asked once, with a sample menu, and not at each right click. If it clears the
  // model, the count is 0 and the page script is told to suppress the menu; if it removes one of
  // the five items, four remain and Chromium's menu stays as it is.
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
  // Besides turning events on, this makes Chromium report the script contexts that already exist,
  // which fills the map behind ContextFor.
  Send("Runtime.enable", Json::Value(), session);
  Json::Value binding;
  binding["name"] = kBinding;
  binding["executionContextName"] = kWorld;
  Send("Runtime.addBinding", binding, session);
  Json::Value script;
  script["source"] = BuildPageScript(kBinding, suppress_menu);
  script["worldName"] = kWorld;
  // The script also runs in the document that is already there; without this, only documents
  // loaded later would report titles, regions and drags.
  script["runImmediately"] = true;
  Send("Page.addScriptToEvaluateOnNewDocument", script, session);
  // Runs once the browser is ready for use. The program hears of it first and the ready step
  // follows, so OnAfterCreated comes before the start page is requested or a waiting pop-up is let
  // go.
  auto created = [browser, ready](bool, const Json::Value&) {
    if (browser->closed()) return;
    if (auto* life = browser->client() ? browser->client()->GetLifeSpanHandler() : nullptr)
      life->OnAfterCreated(browser);
    if (ready) ready();
  };
  // Without patterns or a request handler nothing would answer paused requests usefully, so
  // interception stays off and requests do not take the detour through the IO thread.
  if (!settings.intercept_url_patterns.empty() && client && client->GetRequestHandler()) {
    Json::Value fetch;
    for (const auto& pattern : settings.intercept_url_patterns) {
      Json::Value entry;
      entry["urlPattern"] = pattern;
      fetch["patterns"].append(entry);
    }
    // Interception must be in place before the first request: the browser
    // counts as created once Chromium confirms it. The commands above go to
    // the page's renderer, which may not run yet; Chromium keeps them for
    // it and for the documents that follow.
    Send("Fetch.enable", fetch, session, TID_UI, created);
  } else {
    // Posted so that both branches behave alike: the caller has the returned browser stored before
    // created runs.
    PostTask(TID_UI, [created] { created(true, Json::Value()); });
  }
  return browser;
}

// Initialize has Chromium hold new targets until told to run, so each path through here must end
// in resume for a waiting one; a path that forgets it leaves a page that hangs.
void Context::OnAttached(const Json::Value& params) {
  std::string session = params["sessionId"].asString();
  const Json::Value& info = params["targetInfo"];
  std::string target = info["targetId"].asString();
  bool waiting = params["waitingForDebugger"].asBool();
  auto resume = [this, session] {
    Send("Runtime.runIfWaitingForDebugger", Json::Value(), session);
  };
  // Workers and other kinds of target are let run at once and get no browser object.
  if (info["type"].asString() != "page") {
    if (waiting) resume();
    return;
  }
  // The first page to attach is the window Chromium opened at start. It may come before or after
  // the program creates its window: whichever is second calls StartMainBrowser, here or in
  // CreateTopLevelWindow.
  if (initial_target.empty()) {
    initial_target = target;
    initial_session = session;
    if (waiting) resume();
    if (window) StartMainBrowser();
    return;
  }
  // A pop-up: it gets the client of the window that opened it.
  if (!main_client) {
    if (waiting) resume();
    return;
  }
  // The pop-up stays paused until interception is confirmed, so its first request is seen too. It
  // counts as started at once, as it has no start-up page whose events need hiding.
  CreateBrowser(target, session, main_client, true, [resume, waiting] {
    if (waiting) resume();
  })->started = true;
}

void Context::StartMainBrowser() { FindWindow(0); }

void Context::FindWindow(int attempt) {
  // The program may have closed its window while a further attempt was queued; the polling then
  // ends quietly.
  if (!window || window->IsClosed()) return;
  unsigned long xid = x11 ? x11->FindWindow(chromium->pid(), "") : 0;
  if (!xid) {
    if (!x11) {
      Fail("Chromium's window cannot be managed: no X display");
      return;
    }
    // Attempts are 10 ms apart, so attempt * 10 is about the time waited. With a timeout of 1000,
    // attempt 100 still polls on and attempt 101 gives up.
    if (attempt * 10 > settings.startup_timeout_ms) {
      Fail("Chromium's window did not appear");
      return;
    }
    PostDelayedTask(
        TID_UI, [this, attempt] { FindWindow(attempt + 1); }, milliseconds(10));
    return;
  }
  // Comes before the delegate is called, because OnWindowCreated may already use the window and
  // AddChildView copies the handle.
  window->SetWindowHandle(xid);
  RefPtr<WindowImpl> win = window;
  RefPtr<WindowDelegate> delegate = win->delegate_;
  if (delegate) {
    if (delegate->IsFrameless(win))
      x11->SetFrameless(xid, delegate->CanResize(win), delegate->CanMinimize(win),
                        delegate->CanMaximize(win));
    if (!delegate->CanResize(win)) {
      Size size = delegate->GetPreferredSize(win);
      // If either side is missing, both are taken from the settings: a preferred size of 900 x 0
      // does not keep its 900.
      if (size.width <= 0 || size.height <= 0)
        size = {settings.window_width, settings.window_height};
      x11->SetFixedSize(xid, size.width, size.height);
    }
    delegate->OnWindowCreated(win);
  }
  // The delegate must add its browser view within OnWindowCreated. Without a view nothing would
  // take over Chromium's page, so the start counts as failed.
  if (!win->view_) {
    Fail("the window was created without a browser view");
  }
}

// Takes the browser by value, as callers pass the reference stored in browsers and the erase below
// destroys that one. Chromium reports one closing through several events; the test for closed lets
// the first do the work.
void Context::BrowserClosed(RefPtr<BrowserImpl> browser) {
  if (browser->closed()) return;
  browsers.erase(browser->target());
  {
    std::lock_guard lock(mutex);
    sessions.erase(browser->session());
  }
  auto* life = browser->client() ? browser->client()->GetLifeSpanHandler() : nullptr;
  // DoClose still sees a working browser with its frames. After MarkClosed the main frame is null,
  // which is what OnBeforeClose finds.
  if (life) life->DoClose(browser);
  browser->MarkClosed();
  browser->window_handle = 0;
  if (life) life->OnBeforeClose(browser);
  RefPtr<BrowserViewImpl> view = browser->view;
  if (view) {
    // Done before the delegate is asked, so a CanClose that looks for the view's browser finds
    // none.
    view->browser_.reset();
    RefPtr<WindowImpl> win = view->window_;
    // With the browser gone, the window's delegate is asked again.
    if (win && !win->IsClosed()) {
      // The delegate is asked in any case, but once Chromium has gone its refusal no longer keeps
      // the window.
      if (!win->delegate_ || win->delegate_->CanClose(win) || chromium_gone) win->Destroy();
    }
  }
  browser->view.reset();
}

// Called for Target.targetInfoChanged and for Page.frameNavigated, so one commit can arrive twice.
// That does no harm: the address is set to the same value and the history is reset only once.
void Context::MainFrameCommitted(const RefPtr<BrowserImpl>& browser, const std::string& url) {
  RefPtr<Frame> main = browser->GetMainFrame();
  if (!main || url.empty()) return;
  static_cast<FrameImpl*>(main.get())->SetURL(url);
  // A late commit of the start-up page must not use up the reset, or that page would stay in the
  // history behind the start page.
  if (browser->reset_history && url != boot_url) {
    browser->reset_history = false;
    Send("Page.resetNavigationHistory", Json::Value(), browser->session());
  }
}

// Handles what the page script reports: a title, the list of drag regions, or a step of a window
// drag. Other messages, and values of the wrong type, are ignored without a reply.
void Context::OnBinding(const RefPtr<BrowserImpl>& browser, const Json::Value& params) {
  if (params["name"].asString() != kBinding || !browser->started) return;
  // The start-up page runs the script too, and its title is the random boot title, which the
  // program should not see.
  if (browser->GetMainFrame() && browser->GetMainFrame()->GetURL() == boot_url) return;
  Json::Value message = ParseJson(params["payload"].asString());
  if (!message.isObject()) return;
  Client* client = browser->client().get();
  if (message.isMember("title") && message["title"].isString()) {
    if (auto* display = client ? client->GetDisplayHandler() : nullptr)
      display->OnTitleChange(browser, message["title"].asString());
  } else if (message.isMember("regions") && message["regions"].isArray()) {
    std::vector<DraggableRegion> regions;
    for (const auto& r : message["regions"]) {
      // A region is four numbers for the bounds and a fifth that is non-zero for draggable. A
      // malformed entry is skipped and the others still count.
      if (!r.isArray() || r.size() != 5) continue;
      DraggableRegion region;
      region.bounds = {r[0].asInt(), r[1].asInt(), r[2].asInt(), r[3].asInt()};
      region.draggable = r[4].asInt() != 0;
      regions.push_back(region);
    }
    if (auto* drag = client ? client->GetDragHandler() : nullptr)
      drag->OnDraggableRegionsChanged(browser, regions);
  } else if (message.isMember("drag") && browser->view && browser->view->window_) {
    WindowImpl* win = browser->view->window_.get();
    std::string phase = message["drag"].asString();
    int x = message["x"].asInt(), y = message["y"].asInt();
    // cx and cy are matched against the regions, while x and y serve only for distances. The drag
    // starts only if the window's position can be read, since all later moves are computed from
    // it.
    if (phase == "start" && win->xid_ &&
        win->IsDraggable(message["cx"].asInt(), message["cy"].asInt()) &&
        x11->GetPosition(win->xid_, &win->drag_window_x_, &win->drag_window_y_)) {
      win->dragging_ = true;
      win->drag_pointer_x_ = x;
      win->drag_pointer_y_ = y;
    } else if (phase == "move" && win->dragging_) {
      // Reckoned from the start of the drag, not from the last move, so lost or merged moves add
      // no error. Window at 100,50, pointer from 400,60 to 430,80: the window goes to 130,70.
      x11->Move(win->xid_, win->drag_window_x_ + x - win->drag_pointer_x_,
                win->drag_window_y_ + y - win->drag_pointer_y_);
    } else if (phase == "end") {
      win->dragging_ = false;
    }
  }
}

// Runs on the UI thread for everything but paused requests. Target events name their target or
// session in the parameters and are handled first; the rest belong to a page and are looked up by
// the message's session id.
void Context::OnEvent(const Json::Value& message) {
  const std::string method = message["method"].asString();
  const Json::Value& params = message["params"];
  if (method == "Target.attachedToTarget") {
    OnAttached(params);
    return;
  }
  if (method == "Target.targetDestroyed") {
    auto it = browsers.find(params["targetId"].asString());
    if (it != browsers.end()) BrowserClosed(it->second);
    return;
  }
  if (method == "Target.detachedFromTarget") {
    // The page went away (closed, or its session ended with it).
    if (RefPtr<BrowserImpl> browser = BrowserForSession(params["sessionId"].asString()))
      BrowserClosed(browser);
    return;
  }
  if (method == "Target.targetInfoChanged") {
    // The main frame's committed address, told by the browser itself: the
    // page's own frame events may miss the first document, whose renderer
    // starts while the browser is being set up.
    const Json::Value& info = params["targetInfo"];
    auto it = browsers.find(info["targetId"].asString());
    if (it != browsers.end() && info["url"].isString())
      MainFrameCommitted(it->second, info["url"].asString());
    return;
  }
  if (method == "Target.targetCrashed") {
    auto it = browsers.find(params["targetId"].asString());
    if (it == browsers.end()) return;
    if (auto* request = it->second->client() ? it->second->client()->GetRequestHandler() : nullptr)
      request->OnRenderProcessTerminated(it->second, params["status"].asString());
    return;
  }

  // Events of a session without a browser end here, such as those of a page that has just closed.
  RefPtr<BrowserImpl> browser = BrowserForSession(message["sessionId"].asString());
  if (!browser || browser->closed()) return;
  Client* client = browser->client().get();
  LoadHandler* load = client ? client->GetLoadHandler() : nullptr;

  if (method == "Runtime.bindingCalled") {
    OnBinding(browser, params);
  } else if (method == "Runtime.executionContextCreated") {
    const Json::Value& context = params["context"];
    // Only the page's own world is recorded. The runtime's isolated world has a context in each
    // frame too, and storing it could make EvaluateParams run the program's code there.
    if (context["auxData"]["isDefault"].asBool())
      browser->AddContext(context["id"].asInt(), context["auxData"]["frameId"].asString());
  } else if (method == "Runtime.executionContextDestroyed") {
    browser->RemoveContext(params["executionContextId"].asInt());
  } else if (method == "Runtime.executionContextsCleared") {
    browser->ClearContexts();
  } else if (method == "Page.frameAttached") {
    browser->AddFrame(params["frameId"].asString());
  } else if (method == "Page.frameDetached") {
    // With "swap" the frame lives on in another renderer process. Removing it would invalidate
    // references the program holds to a frame that is still on the page.
    if (params["reason"].asString() != "swap") browser->RemoveFrame(params["frameId"].asString());
  } else if (method == "Page.frameNavigated") {
    const Json::Value& f = params["frame"];
    // Adds the frame if its attachment was not seen, so a navigation is not lost.
    auto frame = browser->AddFrame(f["id"].asString());
    if (frame->IsMain())
      MainFrameCommitted(browser, f["url"].asString());
    else
      frame->SetURL(f["url"].asString());
    if (browser->started)
      if (auto* display = client ? client->GetDisplayHandler() : nullptr)
        display->OnAddressChange(browser, frame, f["url"].asString());
  } else if (method == "Page.frameStartedNavigating") {
    if (!browser->started) return;
    auto frame = browser->FindFrame(params["frameId"].asString());
    if (auto* request = client ? client->GetRequestHandler() : nullptr)
      request->OnBeforeBrowse(browser, RefPtr<Frame>(frame), params["url"].asString(), false,
                              false);
  } else if (method == "Network.requestWillBeSent") {
    // After a redirect the same request id is announced again with the new address, which replaces
    // the old one; a later error then names the address that failed.
    if (params["type"].asString() == "Document" && params.isMember("frameId")) {
      // The status is reset by the document request itself: a local file's
      // response can come before the frame reports that it started loading.
      if (auto frame = browser->FindFrame(params["frameId"].asString())) frame->http_status = 0;
      documents[params["requestId"].asString()] = {params["frameId"].asString(),
                                                   params["request"]["url"].asString()};
    }
  } else if (method == "Network.responseReceived") {
    // Images, scripts and the like are not in the map, so their status does not touch the frame's.
    // The entry stays, as the body may still fail.
    auto it = documents.find(params["requestId"].asString());
    if (it != documents.end())
      if (auto frame = browser->FindFrame(it->second.first))
        frame->http_status = params["response"]["status"].asInt();
  } else if (method == "Network.loadingFinished") {
    documents.erase(params["requestId"].asString());
  } else if (method == "Network.loadingFailed") {
    auto it = documents.find(params["requestId"].asString());
    if (it == documents.end()) return;
    // Copies both strings, since the entry they come from is erased on the next line.
    auto [frame_id, url] = it->second;
    documents.erase(it);
    auto frame = browser->FindFrame(frame_id);
    if (!frame || !browser->started) return;
    std::string text = params["errorText"].asString();
    // Cuts the five characters of the prefix: "net::ERR_TIMED_OUT" is reported as "ERR_TIMED_OUT".
    if (text.rfind("net::", 0) == 0) text.erase(0, 5);
    int code = ErrorCodeFromName(text);
    // Must precede OnLoadError: a handler that calls LoadString from there relies on the flag to
    // have its text kept for later. An aborted load leaves the old document in place and no error
    // page follows.
    frame->ExpectErrorPage(code != ERR_ABORTED);
    if (load) load->OnLoadError(browser, frame, code, text, url);
  } else if (method == "Page.frameStoppedLoading") {
    auto frame = browser->FindFrame(params["frameId"].asString());
    // The stop of the start-up page is not a load of the program's.
    if (!frame || !browser->started || frame->GetURL() == boot_url) return;
    std::optional<std::string> error_html;
    bool error_page = frame->TakeErrorPage(&error_html);
    // The failed load ended with Chromium's error page and the program has supplied its own, which
    // can now replace it. Without own text, the load ends like any other below.
    if (error_page && error_html) {
      Json::Value content;
      content["frameId"] = frame->GetIdentifier();
      content["html"] = *error_html;
      // The load ends for the program once its error page is in place.
      Send("Page.setDocumentContent", content, browser->session(), TID_UI,
           [browser, frame](bool, const Json::Value&) {
             // The answer comes in a later task, and the browser may have been closed in between.
             if (browser->closed()) return;
             if (auto* l = browser->client() ? browser->client()->GetLoadHandler() : nullptr)
               l->OnLoadEnd(browser, frame, frame->http_status);
           });
      return;
    }
    if (load) load->OnLoadEnd(browser, frame, frame->http_status);
  } else if (method == "Inspector.targetCrashed") {
    if (auto* request = client ? client->GetRequestHandler() : nullptr)
      request->OnRenderProcessTerminated(browser, "crashed");
  }
}

// One paused request and the decision on it. It keeps browser, frame and request alive, since a
// handler may answer long after the event. Continue takes the decision on any thread; Proceed
// carries it out on the IO thread.
class RequestCallbackImpl : public RequestCallback {
 public:
  RequestCallbackImpl(std::string fetch_id, RefPtr<BrowserImpl> browser, RefPtr<Frame> frame,
                      RefPtr<Request> request)
      : fetch_id_(std::move(fetch_id)),
        browser_(std::move(browser)),
        frame_(std::move(frame)),
        request_(std::move(request)) {}

  void Continue(bool allow) override {
    // The first answer counts. A handler that has called Continue itself and then returns a plain
    // result does not answer the request twice.
    if (done_.exchange(true)) return;
    // The reference keeps the object alive until the task has run, even if the handler lets go of
    // its own right after this call.
    RefPtr<RequestCallbackImpl> self(this);
    if (!PostTask(TID_IO, [self, allow] { self->Proceed(allow); })) return;
  }

  void Proceed(bool allow) {
    Json::Value params;
    params["requestId"] = fetch_id_;
    auto* handler = browser_->client() ? browser_->client()->GetRequestHandler() : nullptr;
    if (!allow || !handler) {
      if (!allow) {
        params["errorReason"] = "Aborted";
        SendFromAnyThread("Fetch.failRequest", params, browser_->session());
      } else {
        SendFromAnyThread("Fetch.continueRequest", params, browser_->session());
      }
      return;
    }
    // Asked only for allowed requests. A resource from the program is sent as the response without
    // going to the network; null lets Chromium load the address itself.
    RefPtr<ResourceHandler> resource = handler->GetResourceHandler(browser_, frame_, request_);
    if (!resource) {
      SendFromAnyThread("Fetch.continueRequest", params, browser_->session());
      return;
    }
    params["responseCode"] = resource->GetStatus();
    Json::Value header;
    header["name"] = "Content-Type";
    header["value"] = resource->GetMimeType();
    // The content type is the only header of such a response.
    params["responseHeaders"].append(header);
    params["body"] = Base64(resource->GetData());
    SendFromAnyThread("Fetch.fulfillRequest", params, browser_->session());
  }

 private:
  std::string fetch_id_;
  RefPtr<BrowserImpl> browser_;
  RefPtr<Frame> frame_;
  RefPtr<Request> request_;
  std::atomic<bool> done_{false};
};

// Runs on the IO thread, so a busy UI thread does not hold up loading. Chromium keeps the request
// waiting until one of the Fetch commands answers it, so each path has to send one or hand the
// callback on.
void Context::OnRequestPaused(const Json::Value& message) {
  const Json::Value& params = message["params"];
  std::string session = message["sessionId"].asString();
  RefPtr<BrowserImpl> browser = BrowserForSession(session);
  Json::Value reply;
  reply["requestId"] = params["requestId"];
  RequestHandler* handler =
      browser && browser->client() ? browser->client()->GetRequestHandler() : nullptr;
  // Also reached when the browser closed after the event was queued; the request is then simply
  // let through.
  if (!handler) {
    SendFromAnyThread("Fetch.continueRequest", reply, session);
    return;
  }
  auto request =
      MakeRef<Request>(next_request_id++, params["request"]["url"].asString(),
                       params["request"]["method"].asString(), params["resourceType"].asString());
  // Null when the frame is not known yet or has been removed; the handler gets it as it is.
  RefPtr<Frame> frame(browser->FindFrame(params["frameId"].asString()));
  auto callback =
      MakeRef<RequestCallbackImpl>(params["requestId"].asString(), browser, frame, request);
  switch (handler->OnBeforeResourceLoad(browser, frame, request, callback)) {
    case RV_CANCEL:
      callback->Continue(false);
      break;
    case RV_CONTINUE:
      callback->Continue(true);
      break;
    // The handler has to keep the callback and call Continue later. Nothing else answers the
    // request, and dropping the callback leaves it paused.
    case RV_CONTINUE_ASYNC:
      break;
  }
}

// Called once the pipe has closed, after a normal exit as well as a crash. The exit status tells
// them apart: only an exit with code 0 within three seconds counts as clean.
void Context::OnChromiumGone() {
  chromium_gone = true;
  std::optional<int> status = chromium->Wait(milliseconds(3000));
  bool clean = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  if (!clean) {
    DH_LOG(ERROR) << "Chromium ended unexpectedly ("
                  << (status ? ChromiumProcess::DescribeStatus(*status) : "still running")
                  << "); closing";
    failed = true;
  } else if (browsers.empty() && !initial_target.empty() && !window) {
    DH_LOG(ERROR) << "Chromium ended before its window was taken over";
    failed = true;
  }
  // Copied first, because BrowserClosed erases from browsers and would spoil a loop over the map.
  std::vector<RefPtr<BrowserImpl>> open;
  for (auto& [target, browser] : browsers) open.push_back(browser);
  for (auto& browser : open) BrowserClosed(browser);
  // Covers a window without a browser view, which no BrowserClosed reaches; for a window already
  // destroyed it does nothing.
  if (window) window->Destroy();
  // Nothing can happen any more without Chromium.
  QuitMessageLoop();
}

void Context::OnSignal(int signal) {
  DH_LOG(INFO) << "signal " << signal << ": closing";
  std::vector<RefPtr<BrowserImpl>> open;
  for (auto& [target, browser] : browsers) open.push_back(browser);
  // Without browsers no closing event would follow to end the loop.
  if (open.empty()) QuitMessageLoop();
  for (auto& browser : open) browser->GetHost()->CloseBrowser(true);
  // Should Chromium not react, the program ends all the same.
  PostDelayedTask(
      TID_UI, [] { QuitMessageLoop(); }, milliseconds(5000));
}

}  // namespace

// --- Public functions ---------------------------------------------------------

int ErrorCodeFromName(const std::string& name) {
  static const std::map<std::string, int> kCodes = {
      {"ERR_FAILED", ERR_FAILED},
      {"ERR_ABORTED", ERR_ABORTED},
      {"ERR_INVALID_ARGUMENT", ERR_INVALID_ARGUMENT},
      {"ERR_INVALID_HANDLE", ERR_INVALID_HANDLE},
      {"ERR_FILE_NOT_FOUND", ERR_FILE_NOT_FOUND},
      {"ERR_TIMED_OUT", ERR_TIMED_OUT},
      {"ERR_FILE_TOO_BIG", ERR_FILE_TOO_BIG},
      {"ERR_UNEXPECTED", ERR_UNEXPECTED},
      {"ERR_ACCESS_DENIED", ERR_ACCESS_DENIED},
      {"ERR_NOT_IMPLEMENTED", ERR_NOT_IMPLEMENTED},
      {"ERR_INSUFFICIENT_RESOURCES", ERR_INSUFFICIENT_RESOURCES},
      {"ERR_OUT_OF_MEMORY", ERR_OUT_OF_MEMORY},
      {"ERR_BLOCKED_BY_CLIENT", ERR_BLOCKED_BY_CLIENT},
      {"ERR_BLOCKED_BY_RESPONSE", ERR_BLOCKED_BY_RESPONSE},
      {"ERR_CONNECTION_CLOSED", ERR_CONNECTION_CLOSED},
      {"ERR_CONNECTION_RESET", ERR_CONNECTION_RESET},
      {"ERR_CONNECTION_REFUSED", ERR_CONNECTION_REFUSED},
      {"ERR_CONNECTION_ABORTED", ERR_CONNECTION_ABORTED},
      {"ERR_CONNECTION_FAILED", ERR_CONNECTION_FAILED},
      {"ERR_NAME_NOT_RESOLVED", ERR_NAME_NOT_RESOLVED},
      {"ERR_INTERNET_DISCONNECTED", ERR_INTERNET_DISCONNECTED},
      {"ERR_SSL_PROTOCOL_ERROR", ERR_SSL_PROTOCOL_ERROR},
      {"ERR_ADDRESS_INVALID", ERR_ADDRESS_INVALID},
      {"ERR_ADDRESS_UNREACHABLE", ERR_ADDRESS_UNREACHABLE},
      {"ERR_CONNECTION_TIMED_OUT", ERR_CONNECTION_TIMED_OUT},
      {"ERR_NAME_RESOLUTION_FAILED", ERR_NAME_RESOLUTION_FAILED},
      {"ERR_CERT_COMMON_NAME_INVALID", ERR_CERT_COMMON_NAME_INVALID},
      {"ERR_CERT_DATE_INVALID", ERR_CERT_DATE_INVALID},
      {"ERR_CERT_AUTHORITY_INVALID", ERR_CERT_AUTHORITY_INVALID},
      {"ERR_INVALID_URL", ERR_INVALID_URL},
      {"ERR_DISALLOWED_URL_SCHEME", ERR_DISALLOWED_URL_SCHEME},
      {"ERR_UNKNOWN_URL_SCHEME", ERR_UNKNOWN_URL_SCHEME},
      {"ERR_TOO_MANY_REDIRECTS", ERR_TOO_MANY_REDIRECTS},
      {"ERR_UNSAFE_PORT", ERR_UNSAFE_PORT},
      {"ERR_INVALID_RESPONSE", ERR_INVALID_RESPONSE},
      {"ERR_EMPTY_RESPONSE", ERR_EMPTY_RESPONSE},
      {"ERR_INVALID_HTTP_RESPONSE", ERR_INVALID_HTTP_RESPONSE},
  };
  // Accepts the name with or without Chromium's prefix, so "net::ERR_FAILED" and "ERR_FAILED" give
  // the same code.
  std::string key = name.rfind("net::", 0) == 0 ? name.substr(5) : name;
  auto it = kCodes.find(key);
  // Chromium knows many more errors than this table; those become ERR_FAILED, and the text passed
  // to OnLoadError still has the exact name.
  return it == kCodes.end() ? ERR_FAILED : it->second;
}

RefPtr<BrowserView> BrowserView::CreateBrowserView(RefPtr<Client> client, const std::string& url) {
  return MakeRef<BrowserViewImpl>(std::move(client), url);
}

RefPtr<BrowserView> BrowserView::GetForBrowser(const RefPtr<Browser>& browser) {
  DH_CHECK(CurrentlyOn(TID_UI));
  auto* impl = dynamic_cast<BrowserImpl*>(browser.get());
  // Pop-ups have no view, and a closed browser has lost its own, so both give null.
  if (!impl || !impl->view) return nullptr;
  return RefPtr<BrowserView>(impl->view);
}

RefPtr<Window> Window::CreateTopLevelWindow(RefPtr<WindowDelegate> delegate) {
  DH_CHECK(CurrentlyOn(TID_UI));
  Context* ctx = g_context;
  if (!ctx) return nullptr;
  // The window is kept until Shutdown, also after it was closed, so a second one is refused for
  // the whole run.
  if (ctx->window) {
    DH_LOG(ERROR) << "only one top-level window is supported";
    return nullptr;
  }
  ctx->window = MakeRef<WindowImpl>(std::move(delegate));
  // If the start page has not attached yet, OnAttached starts the browser instead. Either way the
  // window is returned before its handle is known; the delegate hears of it through
  // OnWindowCreated.
  if (!ctx->initial_target.empty()) ctx->StartMainBrowser();
  return RefPtr<Window>(ctx->window);
}

int ExecuteProcess(const RefPtr<CommandLine>& command_line) {
  // -1 tells the caller that this is the main process and should carry on; a process with a type
  // has nothing to run and gets 0.
  if (!command_line || !command_line->HasSwitch("type")) return -1;
  DH_LOG(INFO) << "process type \"" << command_line->GetSwitchValue("type")
               << "\": Chromium runs its own sub-processes, nothing to do";
  return 0;
}

bool Initialize(const RefPtr<CommandLine>& command_line, const Settings& settings,
                RefPtr<App> app) {
  if (g_context) {
    DH_LOG(ERROR) << "the browser runtime is already running";
    return false;
  }
  internal::SetGlobalCommandLine(command_line);
  auto ctx = std::make_unique<Context>();
  ctx->settings = settings;
  ctx->app = app;
  ctx->boot_title = "deskhelp-" + RandomToken();

  RefPtr<CommandLine> chromium_switches = CommandLine::CreateCommandLine();
  if (app) app->OnBeforeCommandLineProcessing(chromium_switches);
  ChromiumProcess::Options options;
  options.binary = settings.browser_path;
  options.switches = ChromiumProcess::QuietSwitches();
  // The port is opened only on request and only on the loopback address. The same switches are
  // reserved on the command line, so forwarding cannot change this.
  if (settings.remote_debugging_port > 0) {
    options.switches.push_back("--remote-debugging-port=" +
                               std::to_string(settings.remote_debugging_port));
    options.switches.push_back("--remote-debugging-address=127.0.0.1");
  }
  // Builds "--lang=de" from the name "lang" and the value "de", and "--name" alone when the value
  // is empty. Names in kReservedSwitches are left out.
  auto forward = [&options](const RefPtr<CommandLine>& line) {
    if (!line) return;
    for (const auto& name : line->GetSwitchNames()) {
      if (kReservedSwitches.count(name)) continue;
      std::string value = line->GetSwitchValue(name);
      options.switches.push_back("--" + name + (value.empty() ? "" : "=" + value));
    }
  };
  forward(command_line);
  forward(chromium_switches);
  options.switches.push_back("--window-size=" + std::to_string(settings.window_width) + "," +
                             std::to_string(settings.window_height));
  ctx->boot_url = "data:text/html,<title>" + ctx->boot_title + "</title>";
  options.switches.push_back("--app=" + ctx->boot_url);

  // A write to a pipe whose reader has gone must fail, not end the program:
  // Chromium may exit at any moment.
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&ctx->signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ctx->signals, signal);
  // Blocked before the threads start, so that they inherit the mask and
  // only the watcher takes these signals.
  pthread_sigmask(SIG_BLOCK, &ctx->signals, &ctx->previous_mask);
  ctx->threads = std::make_unique<TaskThreads>();
  ctx->signal_thread = std::thread([raw = ctx.get()] {
    // A tenth of a second: the longest the watcher sleeps before it looks at the stop flag.
    const timespec tick = {0, 100 * 1000 * 1000};
    while (!raw->stop_signal_thread) {
      // Gives -1 when the tick passes without a signal. As the signal is taken by waiting and not
      // in a handler, the reaction can be an ordinary task on the UI thread, free to lock and
      // allocate.
      int signal = sigtimedwait(&raw->signals, nullptr, &tick);
      if (signal > 0) PostTask(TID_UI, [raw, signal] { raw->OnSignal(signal); });
    }
  });
  ctx->x11 = X11Connection::Open();
  if (!ctx->x11) {
    // The watcher uses the context, which this return deletes, and destroying a std::thread that
    // was not joined ends the program. Each failing path from here on therefore stops it first.
    StopSignalThread(ctx.get());
    DH_LOG(ERROR) << "cannot open the X display \"" << (getenv("DISPLAY") ? getenv("DISPLAY") : "")
                  << "\"";
    return false;
  }
  std::string error;
  ctx->chromium = ChromiumProcess::Launch(options, &error);
  if (!ctx->chromium) {
    StopSignalThread(ctx.get());
    DH_LOG(ERROR) << error;
    return false;
  }
  // Has to be set before the pipe starts: a request paused early is answered through
  // SendFromAnyThread, which sends nothing while this is null.
  g_context = ctx.get();
  Context* raw = ctx.get();
  raw->chromium->pipe().Start(
      [raw](const Json::Value& message) {
        if (message["method"].asString() == "Fetch.requestPaused")
          PostTask(TID_IO, [raw, message] { raw->OnRequestPaused(message); });
        else
          PostTask(TID_UI, [raw, message] { raw->OnEvent(message); });
      },
      [raw] { PostTask(TID_UI, [raw] { raw->OnChromiumGone(); }); });

  // Launching says little about whether Chromium works, so a simple question shows it before
  // anything else is built on the pipe. The call blocks up to kAnswerTimeout.
  if (!raw->chromium->pipe().Call("Browser.getVersion", Json::Value(), "", kAnswerTimeout)) {
    auto status = raw->chromium->Wait(milliseconds(1000));
    DH_LOG(ERROR) << "Chromium at " << settings.browser_path
                  << " did not answer on the DevTools pipe ("
                  << (status ? ChromiumProcess::DescribeStatus(*status) : "no answer") << ")";
    raw->chromium->Stop(milliseconds(0));
    // The process and its pipe go before the context, since the pipe's callbacks hold a bare
    // pointer to it.
    g_context = nullptr;
    raw->chromium.reset();
    StopSignalThread(raw);
    return false;
  }
  Json::Value discover;
  discover["discover"] = true;
  // Turns on the events that report new addresses and the end of targets, which OnEvent needs to
  // notice that a page closed.
  raw->Send("Target.setDiscoverTargets", discover, "");
  Json::Value attach;
  attach["autoAttach"] = true;
  // New pages wait before they run, which gives CreateBrowser time to set up interception;
  // OnAttached lets them go. With flatten, all sessions share the one pipe and are told apart by
  // their session id.
  attach["waitForDebuggerOnStart"] = true;
  attach["flatten"] = true;
  raw->Send("Target.setAutoAttach", attach, "");

  PostDelayedTask(
      TID_UI,
      [raw] {
        // Comparing g_context with raw comes first, because the task may run when the context no
        // longer exists and raw must not be followed then.
        if (g_context == raw && !raw->failed && raw->browsers.empty() && !raw->chromium_gone)
          raw->Fail("Chromium did not open its window in time");
      },
      milliseconds(settings.startup_timeout_ms));
  if (app)
    PostTask(TID_UI, [app] {
      if (auto* handler = app->GetBrowserProcessHandler()) handler->OnContextInitialized();
    });
  // From here g_context is the owner, and Shutdown deletes the context.
  ctx.release();
  return true;
}

// Takes things down in the order of their use: Chromium, browsers, window, then the threads, and
// the context last, because queued tasks still point to it. Returns false without a runtime, and
// also when the run had failed.
bool Shutdown() {
  Context* ctx = g_context;
  if (!ctx) return false;
  std::unique_ptr<ChromiumProcess> chromium;
  {
    // Waits for senders on other threads to finish; later ones find no Chromium and return false.
    // The lock is released before the stop below, so they do not hang for its five seconds.
    std::unique_lock lock(g_context_mutex);
    chromium = std::move(ctx->chromium);
  }
  if (chromium) {
    if (!ctx->chromium_gone) chromium->pipe().Send("Browser.close", Json::Value(), "", nullptr);
    chromium->Stop(milliseconds(5000));
  }
  // Joins the pipe reader and removes the profile directory.
  chromium.reset();
  // Browsers still open are closed here without telling the client's handlers. Resetting the view
  // breaks the cycle that would keep both alive.
  std::vector<RefPtr<BrowserImpl>> open;
  for (auto& [target, browser] : ctx->browsers) open.push_back(browser);
  for (auto& browser : open) {
    browser->MarkClosed();
    browser->view.reset();
  }
  open.clear();
  ctx->browsers.clear();
  {
    // The IO thread is still running and may be looking up a session.
    std::lock_guard lock(ctx->mutex);
    ctx->sessions.clear();
  }
  if (ctx->window) {
    // Comes while g_context is still set, so a delegate may use the runtime in OnWindowDestroyed.
    // Letting go of the delegate afterwards frees a pair that refers to each other.
    ctx->window->Destroy();
    ctx->window->delegate_.reset();
  }
  ctx->window.reset();
  ctx->main_client.reset();
  {
    std::unique_lock lock(g_context_mutex);
    g_context = nullptr;
  }
  // Read now, because the context is deleted before the return.
  bool ok = !ctx->failed;
  // Runs what is still queued on IO and file (the resource manager is
  // deleted there), then stops them.
  StopSignalThread(ctx);
  ctx->threads.reset();
  ctx->x11.reset();
  ctx->app.reset();
  delete ctx;
  internal::SetGlobalCommandLine(nullptr);
  return ok;
}

}  // namespace deskhelp::runtime
