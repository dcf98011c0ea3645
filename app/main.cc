// Entry point of deskhelp.
#include <cstdio>
#include <cstdlib>

#include "app/browser_app.h"
#include "app/options.h"
#include "app/process_type.h"
#include "base/allocator.h"
#include "base/logging.h"
#include "base/settings.h"
#include "base/x11_errors.h"
#include "runtime/app.h"
#include "runtime/task.h"

int main(int argc, char* argv[]) {
  using namespace deskhelp;
  RestartWithHugePagesForLargeBlocks(argv);  // before anything else
  SetUpAllocatorForStreaming();              // before any thread exists

  auto command_line = runtime::CommandLine::CreateCommandLine();
  command_line->InitFromArgv(argc, argv);
  // Answered before logging starts: --help must not create a log file.
  CommandLineCheck check = CheckCommandLine(command_line);
  switch (check.action) {
    case CommandLineCheck::kPrintHelp:
      std::fputs(Usage().c_str(), stdout);
      return 0;
    case CommandLineCheck::kPrintVersion:
      std::printf("%s\n", VersionLine().c_str());
      return 0;
    case CommandLineCheck::kUsageError:
      std::fprintf(stderr, "deskhelp: %s\nTry 'deskhelp --help' for more information.\n",
                   check.error.c_str());
      return kUsageErrorExitCode;
    case CommandLineCheck::kRun:
      break;
  }
  log::InitFromEnvironment();

  runtime::RefPtr<runtime::App> app;
  if (GetProcessType(command_line) == BrowserProcess) {
    app = runtime::MakeRef<BrowserApp>();
    const Settings& settings = GetSettings();
    for (const std::string& problem : settings.problems) DH_LOG(WARNING) << problem;
    if (settings.signaling_url.empty()) DH_LOG(ERROR) << NoServerMessage(settings);
    // OpenSSL reads the CA file from there; before any thread starts.
    if (!settings.ca_file.empty()) setenv("SSL_CERT_FILE", settings.ca_file.c_str(), 0);
  }

  int exit_code = runtime::ExecuteProcess(command_line);
  if (exit_code >= 0) return exit_code;

  // A runtime that cannot start, or fails while it runs, ends the program
  // with an error instead of an empty success.
  if (!runtime::Initialize(command_line, MakeRuntimeSettings(command_line), app)) return 1;
  runtime::RunMessageLoop();
  bool clean = runtime::Shutdown();
  // Losing the X display also ends Chromium, sometimes with a clean status:
  // the screen the person shared is gone, which is no success.
  if (x11::ConnectionLost()) {
    DH_LOG(ERROR) << "the X display was lost; deskhelp cannot go on without it";
    clean = false;
  }
  return clean ? 0 : 1;
}
