/*
 * Reads the process role and the start address from the switches.
 */
#include "app/process_type.h"

#include "ui/ui_origin.h"

namespace deskhelp {

ProcessType GetProcessType(const runtime::RefPtr<runtime::CommandLine>& command_line) {
  if (!command_line->HasSwitch("type")) return BrowserProcess;
  if (command_line->GetSwitchValue("type") == "renderer") return RendererProcess;
  return OtherProcess;
}

std::string GetStartUrl(const runtime::RefPtr<runtime::CommandLine>& command_line) {
  // A null command line counts as one without a url switch. GetProcessType has no such check and
  // needs a non-null one.
  std::string url = command_line ? command_line->GetSwitchValue("url") : std::string();
  return url.empty() ? std::string(kUiStartPage) : url;
}

}  // namespace deskhelp
