// The runtime against real Chromium: one window showing one browser, run on
// a thread of the test that becomes the runtime's UI thread.
#pragma once

#include <json/value.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/browser.h"
#include "runtime/client.h"
#include "runtime/message_router.h"

namespace deskhelp::test {

class RuntimeHost {
 public:
  struct Options {
    // Requests to these patterns are served by `resource` (IO thread), which
    // gives null to let one go to the network.
    std::vector<std::string> intercept_url_patterns;
    std::function<runtime::RefPtr<runtime::ResourceHandler>(const std::string& url)> resource;
    // UI thread, asked at each use: the client's message router, wired as
    // an application wires it; null answers no page query.
    std::function<runtime::RefPtr<runtime::MessageRouterBrowserSide>()> router;
    // UI thread: the client's OnBeforeBrowse answer (true cancels).
    std::function<bool(const std::string& url)> before_browse;
  };

  // Starts the runtime with the browser at `url`.
  explicit RuntimeHost(const std::string& url, Options options = {});
  ~RuntimeHost();  // closes the browser and shuts the runtime down
  RuntimeHost(const RuntimeHost&) = delete;
  RuntimeHost& operator=(const RuntimeHost&) = delete;

  bool initialized() const { return initialized_; }
  // Any thread. Null until the browser has been created and once it closed.
  runtime::RefPtr<runtime::Browser> browser();
  // Runs `task` on the UI thread and waits for it.
  void OnUi(std::function<void()> task);
  // UI thread.
  runtime::RefPtr<runtime::Window> window() const { return window_; }
  // Evaluates `script` in the main frame; null on error or timeout.
  Json::Value Eval(const std::string& script);
  // Polls `script` until it gives true.
  bool WaitForScript(const std::string& script,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Closes the browser; true when the runtime then ended cleanly.
  bool Close();

 private:
  class Client;
  class App;

  std::thread thread_;
  bool initialized_ = false;
  std::mutex mutex_;
  runtime::RefPtr<runtime::Browser> browser_;  // guarded by mutex_
  runtime::RefPtr<runtime::Window> window_;    // UI thread
  std::promise<bool> shutdown_ok_;
  std::future<bool> shutdown_future_;
  bool closed_ = false;
};

}  // namespace deskhelp::test
