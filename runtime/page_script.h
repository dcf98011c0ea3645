// The script the runtime puts into every frame, in an isolated world of its
// own: the page cannot see or call the binding through which it reports.
#pragma once

#include <string>

namespace deskhelp::runtime {

// `binding` is the function the script reports through; with
// `suppress_context_menu` it cancels every context menu.
std::string BuildPageScript(const std::string& binding, bool suppress_context_menu);

}  // namespace deskhelp::runtime
