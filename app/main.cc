// Entry point of deskhelp.
#include <malloc.h>

#include "app/browser_app.h"
#include "app/process_type.h"
#include "base/logging.h"
#include "runtime/app.h"
#include "runtime/task.h"

int main(int argc, char* argv[]) {
  using namespace deskhelp;
#ifdef __GLIBC__
  // Before any thread exists. Blocks of a megabyte and more (encoder
  // pictures, screen frames) come from mmap and go back to the system when
  // freed. Left to itself glibc raises this threshold after the first such
  // block is freed, and from then on keeps them in the arenas of each
  // streaming session's short-lived threads, where the host's memory grew
  // by 12-15 MB per session. Frames are pooled by the capturer, so this
  // costs no mapping per frame.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  log::InitFromEnvironment();

  auto command_line = runtime::CommandLine::CreateCommandLine();
  command_line->InitFromArgv(argc, argv);
  runtime::RefPtr<runtime::App> app;
  if (GetProcessType(command_line) == BrowserProcess) app = runtime::MakeRef<BrowserApp>();

  int exit_code = runtime::ExecuteProcess(command_line);
  if (exit_code >= 0) return exit_code;

  // A runtime that cannot start, or fails while it runs, ends the program
  // with an error instead of an empty success.
  if (!runtime::Initialize(command_line, MakeRuntimeSettings(), app)) return 1;
  runtime::RunMessageLoop();
  return runtime::Shutdown() ? 0 : 1;
}
