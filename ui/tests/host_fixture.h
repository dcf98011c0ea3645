// Runs the real UI shell (runtime, ClientHandler, UiWindowDelegate) against
// real Chromium on a thread of the test, and lets the test look at the page
// and the X window.
#pragma once

#include <json/value.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/app.h"
#include "runtime/browser.h"
#include "runtime/task.h"
#include "ui/client_handler.h"

namespace deskhelp::test {

class TestApp : public runtime::App, public runtime::BrowserProcessHandler {
 public:
  explicit TestApp(std::string url) : url_(std::move(url)) {}
  runtime::BrowserProcessHandler* GetBrowserProcessHandler() override { return this; }
  void OnContextInitialized() override;

  runtime::RefPtr<ClientHandler> handler;
  runtime::RefPtr<runtime::Window> window;

 private:
  std::string url_;
};

class Host {
 public:
  // Starts the shell with `url` as its start page in the current directory.
  explicit Host(const std::string& url);
  ~Host();

  bool initialized() const { return initialized_; }
  // Touch only on the UI thread (OnUi).
  TestApp* app() const { return app_.get(); }
  // Runs `task` on the UI thread and waits for it.
  void OnUi(std::function<void()> task);
  // Evaluates `script` in the main frame; null on error or timeout.
  Json::Value Eval(const std::string& script);
  // Polls a script until it gives true.
  bool WaitForScript(const std::string& script,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the start page: a main frame that finished loading.
  bool WaitForPage(const std::string& url_prefix);
  unsigned long WindowHandle();
  std::string WindowTitle();
  std::string ProfileDir();  // Chromium's --user-data-dir
  // Asks the window to close; true when the runtime ended cleanly.
  bool Close();
  // Waits for the runtime to end by itself (the page closed the window);
  // true when it ended cleanly in time.
  bool WaitForEnd(std::chrono::milliseconds timeout);

 private:
  runtime::RefPtr<TestApp> app_;
  std::thread thread_;
  bool initialized_ = false;
  std::promise<bool> shutdown_ok_;
  std::future<bool> shutdown_future_;
  bool closed_ = false;
};

// X11 facts about a window, read with a connection of the test's own.
struct WindowFacts {
  int width = 0, height = 0;
  int x = 0, y = 0;  // root coordinates of the client area
  long frame_extents[4] = {-1, -1, -1, -1};
  bool has_min_max = false;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  long motif_decorations = -1;
  std::string net_wm_name;
};
WindowFacts ReadWindow(unsigned long window);
// Viewable override-redirect windows on the root (menus, pop-ups).
int CountPopupWindows();

}  // namespace deskhelp::test
