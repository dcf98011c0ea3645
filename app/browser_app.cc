/*
 * Turns the command line and the settings of this run into what the runtime needs, then builds the
 * window once the runtime is ready. MakeRuntimeSettings comes first, as main passes its result to
 * runtime::Initialize. OnContextInitialized later asks GetStartUrl again, so both work from the
 * same start address.
 */
#include "app/browser_app.h"

#include "app/process_type.h"
#include "base/settings.h"
#include "runtime/browser.h"
#include "ui/client_handler.h"
#include "ui/ui_origin.h"
#include "ui/ui_window_delegate.h"

namespace deskhelp {

void BrowserApp::OnContextInitialized() {
  runtime::RefPtr<runtime::CommandLine> command_line = runtime::CommandLine::GetGlobalCommandLine();
  auto handler = runtime::MakeRef<ClientHandler>();
  std::string url = GetStartUrl(command_line);
  runtime::RefPtr<runtime::BrowserView> browser_view =
      runtime::BrowserView::CreateBrowserView(handler, url);
  runtime::Window::CreateTopLevelWindow(runtime::MakeRef<UiWindowDelegate>(browser_view));
}

runtime::Settings MakeRuntimeSettings(const runtime::RefPtr<runtime::CommandLine>& command_line) {
  const Settings& settings = GetSettings();
  runtime::Settings runtime_settings;
  runtime_settings.browser_path = settings.browser;
  runtime_settings.remote_debugging_port = settings.remote_debugging_port;
  // The star extends the pattern to whatever follows the UI origin, not only to the start page.
  runtime_settings.intercept_url_patterns = {std::string(kUiOrigin) + "*"};
  runtime_settings.window_width = UiWindowDelegate::kWidth;
  runtime_settings.window_height = UiWindowDelegate::kHeight;
  // The window's own page opens at launch; a page given with --url comes
  // after a boot page, as any page from elsewhere does.
  if (GetStartUrl(command_line) == kUiStartPage) {
    runtime_settings.launch_url = kUiStartPage;
    runtime_settings.launch_archive = kUiArchive;
  }
  return runtime_settings;
}

}  // namespace deskhelp
