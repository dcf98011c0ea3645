/*
 * Runs the runtime's message loop on a separate thread and lets a test drive it from outside. The
 * constructor starts that thread, which initialises the runtime with an App holding a Client,
 * reports the result and enters the loop. Once the context is up, the Client opens the view and
 * window, then publishes the browser under mutex_. Close posts the closing to the UI thread;
 * OnBeforeClose ends the loop, and the thread shuts the runtime down and passes the result back
 * through shutdown_future_.
 */
#include "runtime/tests/runtime_host.h"

#include "base/settings.h"
#include "runtime/app.h"
#include "runtime/client.h"
#include "runtime/task.h"
#include "testing/wait.h"

namespace deskhelp::test {

using runtime::RefPtr;

namespace {

// Holds the address of the host's window reference, not a copy, because the window is created only
// after this handler; regions that arrive while it is null are dropped.
class RegionsToWindow : public runtime::DragHandler {
 public:
  explicit RegionsToWindow(RefPtr<runtime::Window>* window) : window_(window) {}
  void OnDraggableRegionsChanged(RefPtr<runtime::Browser>,
                                 const std::vector<runtime::DraggableRegion>& regions) override {
    if (*window_) (*window_)->SetDraggableRegions(regions);
  }

 private:
  RefPtr<runtime::Window>* window_;  // UI thread
};

}  // namespace

class RuntimeHost::Client : public runtime::Client,
                            public runtime::LifeSpanHandler,
                            public runtime::RequestHandler,
                            public runtime::WindowDelegate {
 public:
  Client(RuntimeHost* host, std::string url, Options options)
      : host_(host), url_(std::move(url)), options_(std::move(options)) {}

  runtime::LifeSpanHandler* GetLifeSpanHandler() override { return this; }
  runtime::RequestHandler* GetRequestHandler() override {
    return options_.resource || options_.router || options_.before_browse ? this : nullptr;
  }

  RefPtr<runtime::ResourceHandler> GetResourceHandler(RefPtr<runtime::Browser>,
                                                      RefPtr<runtime::Frame>,
                                                      RefPtr<runtime::Request> request) override {
    return options_.resource ? options_.resource(request->GetURL()) : nullptr;
  }
  bool OnBeforeBrowse(RefPtr<runtime::Browser> browser, RefPtr<runtime::Frame> frame,
                      const std::string& url, bool, bool) override {
    if (auto router = Router()) router->OnBeforeBrowse(browser, frame);
    return options_.before_browse && options_.before_browse(url);
  }
  void OnRenderProcessTerminated(RefPtr<runtime::Browser> browser, const std::string&) override {
    if (auto router = Router()) router->OnRenderProcessTerminated(browser);
  }
  bool OnProcessMessageReceived(RefPtr<runtime::Browser> browser, RefPtr<runtime::Frame> frame,
                                RefPtr<runtime::ProcessMessage> message) override {
    auto router = Router();
    return router && router->OnProcessMessageReceived(browser, frame, message);
  }

  void OnAfterCreated(RefPtr<runtime::Browser> browser) override {
    std::lock_guard lock(host_->mutex_);
    host_->browser_ = browser;
  }
  void OnBeforeClose(RefPtr<runtime::Browser> browser) override {
    if (auto router = Router()) router->OnBeforeClose(browser);
    {
      std::lock_guard lock(host_->mutex_);
      host_->browser_.reset();
    }
    runtime::QuitMessageLoop();
  }

  // As an application does: the page's drag areas go to its window.
  runtime::DragHandler* GetDragHandler() override { return &regions_; }

  void Open() {
    // The view must exist first: CreateTopLevelWindow may find Chromium's window at once and call
    // OnWindowCreated, which adds view_, before it returns.
    view_ = runtime::BrowserView::CreateBrowserView(RefPtr<runtime::Client>(this), url_);
    host_->window_ = runtime::Window::CreateTopLevelWindow(RefPtr<runtime::WindowDelegate>(this));
  }
  void OnWindowCreated(RefPtr<runtime::Window> window) override {
    window->AddChildView(view_);
    window->Show();
  }
  // The view holds this client and the client holds the view; dropping it here breaks that cycle.
  void OnWindowDestroyed(RefPtr<runtime::Window>) override { view_.reset(); }

 private:
  RefPtr<runtime::MessageRouterBrowserSide> Router() {
    return options_.router ? options_.router() : nullptr;
  }

  RuntimeHost* host_;
  // Initialised from host_, so it must stay declared after it.
  RegionsToWindow regions_{&host_->window_};
  std::string url_;
  const Options options_;
  RefPtr<runtime::BrowserView> view_;
};

class RuntimeHost::App : public runtime::App, public runtime::BrowserProcessHandler {
 public:
  explicit App(RefPtr<Client> client) : client_(std::move(client)) {}
  runtime::BrowserProcessHandler* GetBrowserProcessHandler() override { return this; }
  void OnContextInitialized() override { client_->Open(); }

 private:
  RefPtr<Client> client_;
};

RuntimeHost::RuntimeHost(const std::string& url, Options options) {
  shutdown_future_ = shutdown_ok_.get_future();
  std::promise<bool> started;
  auto started_future = started.get_future();
  thread_ = std::thread([this, url, options = std::move(options), &started] {
    auto app = runtime::MakeRef<App>(runtime::MakeRef<Client>(this, url, options));
    auto command_line = runtime::CommandLine::CreateCommandLine();
    const char* argv[] = {"runtime_test"};
    command_line->InitFromArgv(1, argv);
    runtime::Settings settings;
    settings.browser_path = GetSettings().browser;
    settings.intercept_url_patterns = options.intercept_url_patterns;
    bool ok = runtime::Initialize(command_line, settings, app);
    // `started` lives on the stack of the constructor, which waits for this value, so the thread
    // must not touch it afterwards.
    started.set_value(ok);
    if (!ok) {
      shutdown_ok_.set_value(false);
      return;
    }
    runtime::RunMessageLoop();
    window_.reset();
    shutdown_ok_.set_value(runtime::Shutdown());
  });
  initialized_ = started_future.get();
}

RuntimeHost::~RuntimeHost() {
  if (!closed_) Close();
  if (thread_.joinable()) thread_.join();
}

RefPtr<runtime::Browser> RuntimeHost::browser() {
  // The copy made under the lock keeps the browser alive for the caller even when OnBeforeClose
  // clears the member meanwhile.
  std::lock_guard lock(mutex_);
  return browser_;
}

void RuntimeHost::OnUi(std::function<void()> task) {
  // Shared with the posted task, which may still run after the wait has timed out; what `task`
  // captures must live that long too. When posting fails, this returns without running it.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!runtime::PostTask(runtime::TID_UI, [task, done] {
        task();
        done->set_value();
      }))
    return;
  future.wait_for(std::chrono::seconds(30));
}

Json::Value RuntimeHost::Eval(const std::string& script) {
  RefPtr<runtime::Browser> current = browser();
  RefPtr<runtime::Frame> frame = current ? current->GetMainFrame() : nullptr;
  if (!frame) return Json::Value();
  auto result = std::make_shared<std::promise<Json::Value>>();
  auto future = result->get_future();
  frame->EvaluateJavaScript(script, [result](bool ok, const Json::Value& value) {
    result->set_value(ok ? value : Json::Value());
  });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Json::Value();
  return future.get();
}

bool RuntimeHost::WaitForScript(const std::string& script, std::chrono::milliseconds timeout) {
  // Only the boolean true counts, not 1. A missing browser or frame gives null, so waiting may
  // begin before the page exists. One try can block in Eval for up to 20 seconds, even under a
  // shorter timeout.
  return WaitUntil([&] { return Eval(script) == Json::Value(true); }, timeout);
}

bool RuntimeHost::Close() {
  if (closed_) return false;
  // Set before the early return below, so only the first call does the work; get() can read the
  // future just once.
  closed_ = true;
  if (!initialized_) return false;
  OnUi([this] {
    // Without a browser no OnBeforeClose will come to end the loop, so quit it directly.
    RefPtr<runtime::Browser> current = browser();
    if (current)
      current->GetHost()->CloseBrowser(true);
    else
      runtime::QuitMessageLoop();
  });
  // After 30 seconds the loop is told to quit from here and the wait has no limit; the answer is
  // false even when Shutdown then succeeds.
  if (shutdown_future_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    runtime::QuitMessageLoop();
    shutdown_future_.wait();
    return false;
  }
  return shutdown_future_.get();
}

}  // namespace deskhelp::test
