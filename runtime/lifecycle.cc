// Start-up and shutdown of the runtime: Chromium's launch, the signals that
// close the program, and Chromium going away.
#include <json/value.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "base/logging.h"
#include "runtime/context.h"
#include "runtime/devtools_pipe.h"
#include "runtime/script_text.h"

namespace deskhelp::runtime {
namespace internal {
namespace {

using std::chrono::milliseconds;

// Limits how long Initialize blocks on its one synchronous call, the first question put to
// Chromium.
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
                                                 "remote-debugging-io-pipes",
                                                 "host-resolver-rules",
                                                 "ignore-certificate-errors-spki-list"};

// "host" of "https://host/...", empty for any other address.
std::string HttpsHostOf(const std::string& url) {
  const std::string scheme = "https://";
  if (url.rfind(scheme, 0) != 0) return "";
  size_t end = url.find_first_of("/?#", scheme.size());
  std::string host = url.substr(scheme.size(), end - scheme.size());
  return host.find_first_of(":@[") == std::string::npos ? host : "";
}

// Also right when the thread has already ended or never started. The signal mask belongs to a
// thread, so this must run on the one that called Initialize, whose mask was saved.
void StopSignalThread(Context* ctx) {
  ctx->stop_signal_thread = true;
  if (ctx->signal_thread.joinable()) ctx->signal_thread.join();
  pthread_sigmask(SIG_SETMASK, &ctx->previous_mask, nullptr);
}

}  // namespace

// Runs on the UI thread, posted when the pipe closes. The flag goes up first: it keeps the
// start-up timer quiet and tells Shutdown not to send Browser.close into a dead pipe.
void Context::OnChromiumGone() {
  chromium_gone = true;
  std::optional<int> status = chromium->Wait(milliseconds(3000));
  // A process still running after the 3 seconds has no status and so counts as unclean, as does
  // one killed by a signal or ending with a code other than 0.
  bool clean = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  if (!clean) {
    DH_LOG(ERROR) << "Chromium ended unexpectedly ("
                  << (status ? ChromiumProcess::DescribeStatus(*status) : "still running")
                  << "); closing";
    // Makes Shutdown return false.
    failed = true;
  } else if (browsers.empty() && !initial_target.empty() && !window) {
    DH_LOG(ERROR) << "Chromium ended before its window was taken over";
    failed = true;
  }
  // The copy keeps the loop valid if closing a browser changes `browsers`, and its references keep
  // each object alive meanwhile.
  std::vector<RefPtr<BrowserImpl>> open;
  for (auto& [target, browser] : browsers) open.push_back(browser);
  for (auto& browser : open) BrowserClosed(browser);
  if (window) window->Destroy();
  // Nothing can happen any more without Chromium.
  QuitMessageLoop();
}

// An ordinary UI task posted by the watcher thread, not a signal handler, so it may lock, log and
// allocate.
void Context::OnSignal(int signal) {
  DH_LOG(INFO) << "signal " << signal << ": closing";
  std::vector<RefPtr<BrowserImpl>> open;
  for (auto& [target, browser] : browsers) open.push_back(browser);
  // With no browser open, no closing would follow that could end the loop, so it is ended here.
  if (open.empty()) QuitMessageLoop();
  for (auto& browser : open) browser->GetHost()->CloseBrowser(true);
  // Should Chromium not react, the program ends all the same.
  PostDelayedTask(
      TID_UI, [] { QuitMessageLoop(); }, milliseconds(5000));
}

}  // namespace internal

using internal::BrowserImpl;
using internal::Context;
using internal::g_context;
using internal::g_context_mutex;
using internal::kAnswerTimeout;
using internal::kReservedSwitches;
using internal::StopSignalThread;
using std::chrono::milliseconds;

// Returns -1 when there is no "type" switch, or no command line at all, and the caller is to go on
// as the main program; 0 means this process has nothing to do.
int ExecuteProcess(const RefPtr<CommandLine>& command_line) {
  if (!command_line || !command_line->HasSwitch("type")) return -1;
  DH_LOG(INFO) << "process type \"" << command_line->GetSwitchValue("type")
               << "\": Chromium runs its own sub-processes, nothing to do";
  return 0;
}

// Until the end `ctx` owns the context, so every early return frees it. A failure after the signal
// thread has started must therefore stop that thread first: it uses the context, and destroying a
// joinable std::thread ends the program.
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
  ctx->bridge = std::make_unique<QueryBridge>(
      settings.message_router,
      [raw = ctx.get()](const std::string& method, const Json::Value& params,
                        const std::string& session) {
        raw->Send(method, params, session);
        return true;
      },
      [](const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
         const RefPtr<ProcessMessage>& message) {
        // Relies on every Browser the bridge passes being a BrowserImpl. Without a client the
        // result is false, meaning that nobody took the message.
        const RefPtr<Client>& client = static_cast<BrowserImpl*>(browser.get())->client();
        return client && client->OnProcessMessageReceived(browser, frame, message);
      });
  ctx->boot_title = "deskhelp-" + RandomToken();

  RefPtr<CommandLine> chromium_switches = CommandLine::CreateCommandLine();
  if (app) app->OnBeforeCommandLineProcessing(chromium_switches);
  ChromiumProcess::Options options;
  options.binary = settings.browser_path;
  options.switches = ChromiumProcess::QuietSwitches();
  // The port's switches are reserved names, so this setting is the only way to open it; at 0 or
  // below Chromium gets no port from here.
  if (settings.remote_debugging_port > 0) {
    options.switches.push_back("--remote-debugging-port=" +
                               std::to_string(settings.remote_debugging_port));
    options.switches.push_back("--remote-debugging-address=127.0.0.1");
  }
  // Drops reserved names and rebuilds the rest: "lang" with "de" becomes "--lang=de", a switch
  // without a value just "--name". The program's command line goes first, then what the app added.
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
    // 100,000,000 ns, a tenth of a second: the wait ends at least that often to look at the stop
    // flag, which bounds the join in StopSignalThread.
    const timespec tick = {0, 100 * 1000 * 1000};
    while (!raw->stop_signal_thread) {
      int signal = sigtimedwait(&raw->signals, nullptr, &tick);
      if (signal > 0) PostTask(TID_UI, [raw, signal] { raw->OnSignal(signal); });
    }
  });
  ctx->x11 = X11Connection::Open();
  if (!ctx->x11) {
    StopSignalThread(ctx.get());
    DH_LOG(ERROR) << "cannot open the X display \"" << (getenv("DISPLAY") ? getenv("DISPLAY") : "")
                  << "\"";
    return false;
  }
  // After the signal mask: the server's threads inherit it.
  if (!settings.launch_url.empty()) {
    // The start page from the start: no boot page, and no second renderer
    // for the page after it.
    std::string host = internal::HttpsHostOf(settings.launch_url), launch_error;
    if (host.empty())
      launch_error = "not an https address with a plain host name";
    else
      ctx->launch_server =
          internal::LaunchServer::Start(settings.launch_archive, host, &launch_error);
    if (ctx->launch_server) {
      ctx->launch_origin = "https://" + host + "/";
      for (const std::string& s : ctx->launch_server->ChromiumSwitches())
        options.switches.push_back(s);
    } else {
      // Not fatal: `launch_server` stays null and the boot page is opened instead.
      DH_LOG(WARNING) << "opening " << settings.launch_url
                      << " after a boot page: its server did not start (" << launch_error << ")";
    }
  }
  options.switches.push_back("--app=" + (ctx->launch_server ? settings.launch_url : ctx->boot_url));
  std::string error;
  ctx->chromium = ChromiumProcess::Launch(options, &error);
  if (!ctx->chromium) {
    StopSignalThread(ctx.get());
    DH_LOG(ERROR) << error;
    return false;
  }
  g_context = ctx.get();
  Context* raw = ctx.get();
  // The callbacks only pass work on. Paused requests go to the IO thread, so a busy UI thread does
  // not hold them up; everything else goes to UI, and no order is kept between the two.
  raw->chromium->pipe().Start(
      [raw](const Json::Value& message) {
        if (message["method"].asString() == "Fetch.requestPaused")
          PostTask(TID_IO, [raw, message] { raw->OnRequestPaused(message); });
        else
          PostTask(TID_UI, [raw, message] { raw->OnEvent(message); });
      },
      [raw] { PostTask(TID_UI, [raw] { raw->OnChromiumGone(); }); });

  // Proves that the binary runs and speaks the protocol before anything else is sent.
  if (!raw->chromium->pipe().Call("Browser.getVersion", Json::Value(), "", kAnswerTimeout)) {
    auto status = raw->chromium->Wait(milliseconds(1000));
    DH_LOG(ERROR) << "Chromium at " << settings.browser_path
                  << " did not answer on the DevTools pipe ("
                  << (status ? ChromiumProcess::DescribeStatus(*status) : "no answer") << ")";
    raw->chromium->Stop(milliseconds(0));
    g_context = nullptr;
    // Joins the pipe reader, whose callbacks hold `raw`, so it must come before the return that
    // frees the context.
    raw->chromium.reset();
    StopSignalThread(raw);
    return false;
  }
  Json::Value discover;
  discover["discover"] = true;
  raw->Send("Target.setDiscoverTargets", discover, "");
  Json::Value attach;
  attach["autoAttach"] = true;
  // New targets start paused, leaving time to set them up before their first script; each stays
  // paused until it is told to run.
  attach["waitForDebuggerOnStart"] = true;
  // Messages of all sessions share the one pipe, told apart by their session id.
  attach["flatten"] = true;
  raw->Send("Target.setAutoAttach", attach, "");

  PostDelayedTask(
      TID_UI,
      [raw] {
        // The comparison with g_context comes first because `raw` may already be deleted when the
        // timer fires after a Shutdown.
        if (g_context == raw && !raw->failed && raw->browsers.empty() && !raw->chromium_gone)
          raw->Fail("Chromium did not open its window in time");
      },
      milliseconds(settings.startup_timeout_ms));
  if (app)
    PostTask(TID_UI, [app] {
      if (auto* handler = app->GetBrowserProcessHandler()) handler->OnContextInitialized();
    });
  // From here the context belongs to g_context, and Shutdown deletes it.
  ctx.release();
  return true;
}

// Takes things down in order of dependence: Chromium, the browsers and window, the threads, then
// the X connection. False when nothing was running or the run had failed.
bool Shutdown() {
  Context* ctx = g_context;
  if (!ctx) return false;
  std::unique_ptr<ChromiumProcess> chromium;
  {
    std::unique_lock lock(g_context_mutex);
    // Moved out under the lock, so that others holding it find either a live process or null,
    // while the slow stop below runs without it.
    chromium = std::move(ctx->chromium);
  }
  if (chromium) {
    if (!ctx->chromium_gone) chromium->pipe().Send("Browser.close", Json::Value(), "", nullptr);
    chromium->Stop(milliseconds(5000));
  }
  // Joins the pipe reader and removes the profile directory.
  chromium.reset();
  ctx->launch_server.reset();
  std::vector<RefPtr<BrowserImpl>> open;
  for (auto& [target, browser] : ctx->browsers) open.push_back(browser);
  for (auto& browser : open) {
    // The program may still hold references to a browser, so it is marked closed, not merely
    // dropped.
    browser->MarkClosed();
    browser->view_.reset();
  }
  open.clear();
  ctx->browsers.clear();
  {
    // The task threads are still running here, so the sessions are cleared under their lock.
    std::lock_guard lock(ctx->mutex);
    ctx->sessions.clear();
  }
  if (ctx->window) {
    ctx->window->Destroy();
    ctx->window->delegate_.reset();
  }
  ctx->window.reset();
  ctx->main_client.reset();
  {
    std::unique_lock lock(g_context_mutex);
    // Cleared before the context is deleted, so that whoever looks it up under the lock finds
    // null, not a dying object.
    g_context = nullptr;
  }
  // Read now, as the context is gone by the return.
  bool ok = !ctx->failed;
  // Runs what is still queued on IO and file (the resource manager is
  // deleted there), then stops them.
  StopSignalThread(ctx);
  // Comes after the signal thread has ended, since that thread posts tasks to these.
  ctx->threads.reset();
  ctx->x11.reset();
  ctx->app.reset();
  delete ctx;
  internal::SetGlobalCommandLine(nullptr);
  return ok;
}

}  // namespace deskhelp::runtime
