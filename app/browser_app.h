#pragma once

#include "runtime/app.h"

namespace deskhelp {

// The application object of the browser process: when the runtime is
// ready it creates the client handler, the browser view and the window.
class BrowserApp : public runtime::App, public runtime::BrowserProcessHandler {
 public:
  runtime::BrowserProcessHandler* GetBrowserProcessHandler() override { return this; }
  void OnContextInitialized() override;
};

// The runtime settings of this program run.
runtime::Settings MakeRuntimeSettings(const runtime::RefPtr<runtime::CommandLine>& command_line);

}  // namespace deskhelp
