#pragma once

#include "runtime/ref_counted.h"
#include "runtime/resource_manager.h"

namespace deskhelp {

// Registers the UI archive provider on `resource_manager`. Callable from
// any thread: off the IO thread it posts itself there and returns at once.
void SetupUiResources(runtime::RefPtr<runtime::ResourceManager> resource_manager);

}  // namespace deskhelp
