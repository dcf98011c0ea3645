/*
 * Registers the UI archive under the UI origin, on the IO thread.
 */
#include "ui/ui_resources.h"

#include "runtime/task.h"
#include "ui/ui_origin.h"

namespace deskhelp {

void SetupUiResources(runtime::RefPtr<runtime::ResourceManager> resource_manager) {
  if (!runtime::CurrentlyOn(runtime::TID_IO)) {
    // The captured RefPtr keeps the manager alive until the task runs.
    runtime::PostTask(runtime::TID_IO, [resource_manager] { SetupUiResources(resource_manager); });
    return;
  }
  resource_manager->AddArchiveProvider(kUiOrigin, kUiArchive, "", 100, "");
}

}  // namespace deskhelp
