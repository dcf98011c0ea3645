/*
 * Runs the runtime and its message loop on a thread of its own, while the calling thread drives
 * page and window by posting tasks to the UI thread and waiting for the results. Eval is the base
 * of the page checks: WaitForScript polls it, and WaitForPage only builds a script for that. The
 * end of the loop comes back through a single future, which Close and WaitForEnd share; closed_
 * keeps it from being read twice. The free functions at the end look at windows over X connections
 * of their own and need no Host.
 */
#include "ui/tests/host_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "base/logging.h"
#include "base/settings.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "ui/ui_origin.h"
#include "ui/ui_window_delegate.h"

namespace deskhelp::test {

using std::chrono::milliseconds;

// handler and window stay null until this has run, which is why the Host methods test them before
// use.
void TestApp::OnContextInitialized() {
  handler = runtime::MakeRef<ClientHandler>();
  auto view = runtime::BrowserView::CreateBrowserView(handler, url_);
  window = runtime::Window::CreateTopLevelWindow(runtime::MakeRef<UiWindowDelegate>(view));
}

Host::Host(const std::string& url) : app_(runtime::MakeRef<TestApp>(url)) {
  log::InitFromEnvironment();
  // The sessions a test runs are recorded in a folder of its own, never in
  // the user's.
  static TempDir data;
  // Set before the thread starts, so the runtime sees it from the beginning. Being static, the one
  // folder serves each Host of the process.
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  shutdown_future_ = shutdown_ok_.get_future();
  // The thread holds this local by reference, so the constructor has to wait on its future below
  // before it returns.
  std::promise<bool> started;
  auto started_future = started.get_future();
  thread_ = std::thread([this, &started, url] {
    auto command_line = runtime::CommandLine::CreateCommandLine();
    const char* argv[] = {"deskhelp"};
    command_line->InitFromArgv(1, argv);
    runtime::Settings settings;
    settings.browser_path = GetSettings().browser;
    settings.intercept_url_patterns = {std::string(kUiOrigin) + "*"};
    // As the program does: its own page opens at launch.
    if (url == kUiStartPage) {
      settings.launch_url = kUiStartPage;
      settings.launch_archive = kUiArchive;
    }
    bool ok = runtime::Initialize(command_line, settings, app_);
    started.set_value(ok);
    if (!ok) {
      shutdown_ok_.set_value(false);
      return;
    }
    runtime::RunMessageLoop();
    // Shutdown runs on the thread that called Initialize, once the loop has ended; its result is
    // what Close and WaitForEnd hand on.
    shutdown_ok_.set_value(runtime::Shutdown());
  });
  initialized_ = started_future.get();
}

Host::~Host() {
  if (!closed_) Close();
  // After a failed start the thread has returned but is still joinable, and destroying a joinable
  // std::thread would terminate the process.
  if (thread_.joinable()) thread_.join();
}

void Host::OnUi(std::function<void()> task) {
  std::promise<void> done;
  auto future = done.get_future();
  // If the post is refused the task never runs and the caller keeps its starting value:
  // WindowHandle gives 0, WindowTitle an empty string.
  if (!runtime::PostTask(runtime::TID_UI, [&] {
        task();
        done.set_value();
      }))
    return;
  future.wait_for(std::chrono::seconds(15));
}

Json::Value Host::Eval(const std::string& script) {
  // Shared, because the script's answer may come after the wait below has given up; the copies in
  // the lambdas keep the promise alive until then.
  auto result = std::make_shared<std::promise<Json::Value>>();
  auto future = result->get_future();
  bool posted = runtime::PostTask(runtime::TID_UI, [this, script, result] {
    auto handler = app_->handler;
    if (!handler || handler->GetBrowserList().empty()) {
      result->set_value(Json::Value());
      return;
    }
    auto frame = handler->GetBrowserList().front()->GetMainFrame();
    if (!frame) {
      result->set_value(Json::Value());
      return;
    }
    frame->EvaluateJavaScript(script, [result](bool ok, const Json::Value& value) {
      result->set_value(ok ? value : Json::Value());
    });
  });
  if (!posted || future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return Json::Value();
  return future.get();
}

bool Host::WaitForScript(const std::string& script, milliseconds timeout) {
  // Only the boolean true ends the wait: a script giving 1 or a non-empty string does not match,
  // and a null from a failed Eval counts as "not yet".
  return WaitUntil([&] { return Eval(script) == Json::Value(true); }, timeout);
}

bool Host::WaitForPage(const std::string& url_prefix) {
  // toStyledString quotes and escapes the prefix, which makes it a string literal for the script;
  // the newline it adds does no harm inside the parentheses.
  return WaitForScript("document.readyState === 'complete' && location.href.startsWith(" +
                       Json::Value(url_prefix).toStyledString() + ")");
}

unsigned long Host::WindowHandle() {
  unsigned long handle = 0;
  OnUi([&] { handle = app_->window ? app_->window->GetWindowHandle() : 0; });
  return handle;
}

std::string Host::WindowTitle() {
  std::string title;
  OnUi([&] { title = app_->window ? app_->window->GetTitle() : ""; });
  return title;
}

std::string Host::ProfileDir() {
  for (pid_t child : ChildrenOf(getpid())) {
    std::string cmd = CommandLineOf(child);
    size_t at = cmd.find("--user-data-dir=");
    if (at == std::string::npos) continue;
    // 16 is the length of "--user-data-dir=". The value runs to the next space; for the last
    // argument find gives npos and substr stops at the end of the text.
    at += 16;
    return cmd.substr(at, cmd.find(' ', at) - at);
  }
  return "";
}

bool Host::Close() {
  if (closed_) return false;
  closed_ = true;
  if (!initialized_) return false;
  OnUi([this] {
    if (app_->window) app_->window->Close();
  });
  // A loop still running after 20 seconds is told to quit, and the close counts as failed however
  // Shutdown then goes.
  if (shutdown_future_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    runtime::QuitMessageLoop();
    shutdown_future_.wait();
    return false;
  }
  return shutdown_future_.get();
}

bool Host::WaitForEnd(std::chrono::milliseconds timeout) {
  if (!initialized_ || closed_) return false;
  // A timeout leaves closed_ false, so the caller can wait again or still call Close.
  if (shutdown_future_.wait_for(timeout) != std::future_status::ready) return false;
  closed_ = true;
  return shutdown_future_.get();
}

WindowFacts ReadWindow(unsigned long window) {
  // What cannot be read keeps its default, so frame extents of -1 mean "not set" where 0 is a real
  // answer.
  WindowFacts facts;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return facts;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes)) {
    facts.width = attributes.width;
    facts.height = attributes.height;
  }
  Window child;
  // Translates the window's own corner to the root, since the position in its attributes is
  // relative to the parent, which may be a window manager's frame.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &facts.x, &facts.y,
                        &child);
  auto read = [&](const char* name, Atom type, long* out, int count) {
    Atom actual;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // Xlib hands out format 32 items as longs, 8 bytes each on 64-bit Linux, hence the cast below.
    // With fewer than `count` items `out` is left as it was.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, count, False,
                           type, &actual, &format, &items, &after, &data) == Success &&
        data && format == 32 && items >= static_cast<unsigned long>(count)) {
      for (int i = 0; i < count; ++i) out[i] = reinterpret_cast<long*>(data)[i];
    }
    if (data) XFree(data);
  };
  read("_NET_FRAME_EXTENTS", XA_CARDINAL, facts.frame_extents, 4);
  long motif[5] = {0, 0, -1, 0, 0};
  Atom motif_atom = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  read("_MOTIF_WM_HINTS", motif_atom, motif, 5);
  // Bit 2 of the first field says that the third one is filled in: {2, 0, 0, 0, 0} gives 0, while
  // a missing property leaves the flags 0 and the fact at -1.
  if (motif[0] & 2) facts.motif_decorations = motif[2];
  XSizeHints hints;
  long supplied = 0;
  if (XGetWMNormalHints(display, window, &hints, &supplied) && (hints.flags & PMinSize) &&
      (hints.flags & PMaxSize)) {
    facts.has_min_max = true;
    facts.min_width = hints.min_width;
    facts.min_height = hints.min_height;
    facts.max_width = hints.max_width;
    facts.max_height = hints.max_height;
  }
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  // The length is asked for in units of 4 bytes, so up to 4096 bytes of title are read; `items`
  // counts bytes when the property has format 8.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024,
                         False, XInternAtom(display, "UTF8_STRING", False), &type, &format, &items,
                         &after, &data) == Success &&
      data)
    facts.net_wm_name.assign(reinterpret_cast<char*>(data), items);
  if (data) XFree(data);
  XCloseDisplay(display);
  return facts;
}

int CountPopupWindows() {
  Display* display = XOpenDisplay(nullptr);
  // -1 tells "no display" from "no pop-ups".
  if (!display) return -1;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  int popups = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      // Only direct children of the root are looked at, and both sides must exceed 20 pixels: a 10
      // by 200 window is not counted.
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.override_redirect &&
          attributes.map_state == IsViewable && attributes.width > 20 && attributes.height > 20)
        ++popups;
    }
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return popups;
}

}  // namespace deskhelp::test
