// Internal to runtime/: the runtime's shared state.
//
// The browser runtime: Chromium as a child process, driven over the DevTools
// pipe. The pipe's reader thread hands every event to the UI thread, in
// arrival order, except paused requests, which go to the IO thread. All
// browser, frame and window state lives on the UI thread; the few things the
// IO thread and ExecuteJavaScript need are behind a lock.
//
// Where things are:
//   lifecycle.cc     Initialize, Shutdown, signals, Chromium ending
//   events.cc        DevTools events to handlers, page-world bindings
//   browser_impl.cc  browsers (creation, closing), their hosts
//   frame_impl.cc    frames: scripts and loads
//   window_impl.cc   the top-level window, views, finding Chromium's window,
//                    dragging
//   fetch.cc         paused requests (interception)
//   launch_server.cc the first page's server on loopback
//   net_errors.cc    network error names to codes
//   bridge_script.cc the page query bridge: its script, binding calls to
//                    ProcessMessages, replies into the caller's context
//   message_router.cc  the program's side of page queries
#pragma once

#include <json/value.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "runtime/app.h"
#include "runtime/bridge_script.h"
#include "runtime/browser_impl.h"
#include "runtime/chromium_process.h"
#include "runtime/client.h"
#include "runtime/launch_server.h"
#include "runtime/task.h"
#include "runtime/window_impl.h"
#include "runtime/x11_window.h"

namespace deskhelp::runtime::internal {

// The isolated world of the runtime's own page script, and its binding.
inline constexpr char kWorld[] = "deskhelp-runtime";
inline constexpr char kBinding[] = "__deskhelpRuntime";

struct Context {
  Settings settings;
  RefPtr<App> app;
  std::unique_ptr<TaskThreads> threads;
  std::unique_ptr<ChromiumProcess> chromium;
  std::unique_ptr<X11Connection> x11;
  std::string boot_title;
  std::string boot_url;  // the page Chromium opens with, never reported
  // Serves Chromium's first page when it opens the start page at launch
  // (settings.launch_url); then there is no boot page.
  std::unique_ptr<LaunchServer> launch_server;
  // "https://HOST/" of the launch server's host, set before any thread
  // reads it; empty without the server.
  std::string launch_origin;
  bool failed = false;  // UI thread
  // SIGINT, SIGTERM and SIGHUP close the browsers like a close request, so
  // that Chromium and its profile directory go with the program.
  sigset_t signals;
  sigset_t previous_mask;
  std::thread signal_thread;
  std::atomic<bool> stop_signal_thread{false};
  bool chromium_gone = false;

  // UI thread.
  std::string initial_target;  // the window Chromium opened at start
  std::string initial_session;
  RefPtr<WindowImpl> window;
  RefPtr<Client> main_client;                           // clients of pop-ups come from their opener
  std::map<std::string, RefPtr<BrowserImpl>> browsers;  // by target id
  std::map<std::string, std::pair<std::string, std::string>> documents;  // request -> frame, url
  int next_browser_id = 1;
  std::string event_session;  // the session of the event being handled
  // The page query bridge; its replies come from any thread.
  std::unique_ptr<QueryBridge> bridge;

  // Shared with the IO thread and ExecuteJavaScript callers.
  std::mutex mutex;
  // By session id: a page's own, and those of its out-of-process iframes.
  std::map<std::string, RefPtr<BrowserImpl>> sessions;
  std::atomic<uint64_t> next_request_id{1};

  void Send(const std::string& method, const Json::Value& params, const std::string& session,
            ThreadId reply_thread = TID_UI,
            std::function<void(bool, const Json::Value&)> reply = nullptr);
  void Fail(const std::string& message);
  RefPtr<BrowserImpl> BrowserForSession(const std::string& session);

  // events.cc
  void OnEvent(const Json::Value& message);
  void OnAttached(const Json::Value& params);
  void OnBinding(const RefPtr<BrowserImpl>& browser, const Json::Value& params);
  // fetch.cc
  void OnRequestPaused(const Json::Value& message);
  // IO thread: a paused request the navigation check let through.
  void LoadPausedRequest(const Json::Value& message);
  // lifecycle.cc
  void OnChromiumGone();
  void OnSignal(int signal);
  // window_impl.cc
  void StartMainBrowser();
  void FindWindow(int attempt);
  // browser_impl.cc
  RefPtr<BrowserImpl> CreateBrowser(const std::string& target, const std::string& session,
                                    RefPtr<Client> client, bool popup, std::function<void()> ready);
  void BrowserClosed(RefPtr<BrowserImpl> browser);
  // An out-of-process iframe of `browser`: set up like the page, then resumed.
  void AttachFrameTarget(const RefPtr<BrowserImpl>& browser, const std::string& session,
                         bool waiting);
  void MainFrameCommitted(const RefPtr<BrowserImpl>& browser, const std::string& url);
  // Takes the start-up page out of the history once the start page is in.
  void ForgetStartUpPage(const RefPtr<BrowserImpl>& browser);
};

extern Context* g_context;
// Guards g_context and its Chromium against the end of Shutdown for the
// threads other than UI (IO, and callers of ExecuteJavaScript).
extern std::shared_mutex g_context_mutex;

// DevTools URL patterns ('*', '?', backslash escapes).
bool MatchesUrlPattern(std::string_view pattern, std::string_view url);
// Whether Chromium pauses the document request of a navigation to `url`
// (Fetch sees http, https and file, but not data:, about: or blob:).
bool NavigationIsPaused(const std::string& url);
// Lets a paused request go on to the network. One for the launch server's
// host (`launch_origin`) fails as a name that does not resolve, as it would
// without that server: the host exists nowhere else, and the server is
// only for the first page.
void ContinueToNetwork(const Json::Value& request_id, const std::string& url,
                       const std::string& launch_origin, const std::string& session);

// For any thread: nothing is sent once the runtime shuts down (returns
// false then). Sent from the calling thread, never posted, so that the calls
// of one thread reach Chromium in the order made.
bool SendFromAnyThread(const std::string& method, const Json::Value& params,
                       const std::string& session, ThreadId reply_thread = TID_UI,
                       std::function<void(bool, const Json::Value&)> reply = nullptr);

}  // namespace deskhelp::runtime::internal
