// Start and end of the browser runtime.
//
// The program is always the browser process: Chromium runs as a child
// process with its own sub-processes, driven over the DevTools pipe.
#pragma once

#include <string>
#include <vector>

#include "runtime/command_line.h"
#include "runtime/message_router.h"
#include "runtime/ref_counted.h"

namespace deskhelp::runtime {

class BrowserProcessHandler {
 public:
  virtual ~BrowserProcessHandler() = default;
  // UI thread, once, when the runtime is ready for a window and a browser.
  virtual void OnContextInitialized() {}
};

class App : public virtual RefCounted {
 public:
  // Switches may be added to the command line Chromium gets.
  virtual void OnBeforeCommandLineProcessing(RefPtr<CommandLine> /*command_line*/) {}
  virtual BrowserProcessHandler* GetBrowserProcessHandler() { return nullptr; }
};

struct Settings {
  // Chromium binary.
  std::string browser_path = "/usr/lib/chromium/chromium";
  // 0 keeps Chromium's remote debugging endpoint closed; otherwise it
  // listens on 127.0.0.1 at this port.
  int remote_debugging_port = 0;
  // URL patterns (DevTools Fetch syntax, e.g. "https://host/*") whose
  // requests are handed to the client's RequestHandler.
  std::vector<std::string> intercept_url_patterns;
  // Size Chromium opens its window at.
  int window_width = 560;
  int window_height = 700;
  // Give up when Chromium has not shown its window by then.
  int startup_timeout_ms = 30000;
  // The page functions of the query bridge, defined in every frame; the
  // client's MessageRouterBrowserSide is made with the same names.
  MessageRouterConfig message_router;
  // When set (an https address), Chromium opens this page at launch, with
  // no boot page before it: requests for its host go to a server of the
  // runtime's on loopback, which answers them from the entries of
  // `launch_archive` (a zip archive, relative to the current directory)
  // once the page's browser is set up. Without it, or should that server
  // not start, Chromium opens a boot page and the browser then navigates.
  std::string launch_url;
  std::string launch_archive;
};

// Sub-processes are Chromium's own, so a process started with a "type"
// switch has nothing to run: returns 0 for it, and -1 for the browser
// process, which goes on to Initialize.
int ExecuteProcess(const RefPtr<CommandLine>& command_line);

// Starts the threads and Chromium, and posts OnContextInitialized. Returns
// false, after an ERROR log, when Chromium cannot be started.
bool Initialize(const RefPtr<CommandLine>& command_line, const Settings& settings, RefPtr<App> app);

// Stops Chromium and every process it started, the threads, and removes
// Chromium's profile directory. Returns false when the runtime failed while
// it ran (Chromium missing, crashed, killed or hung).
bool Shutdown();

}  // namespace deskhelp::runtime
