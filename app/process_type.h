#pragma once

#include "runtime/command_line.h"

namespace deskhelp {

enum ProcessType { BrowserProcess = 0, RendererProcess = 1, OtherProcess = 2 };

// No "type" switch: the browser process; "type" exactly "renderer": a
// renderer; any other value, the empty one included: another sub-process.
ProcessType GetProcessType(const runtime::RefPtr<runtime::CommandLine>& command_line);

// The start address: the "url" switch when it has a value, else the UI page.
std::string GetStartUrl(const runtime::RefPtr<runtime::CommandLine>& command_line);

}  // namespace deskhelp
