/*
 * Reports failed checks and decides thread ownership with a single atomic id, where the empty id
 * means detached.
 */
#include "base/thread_check.h"

#include <cstdlib>

#include "base/logging.h"

namespace deskhelp {

void CheckFailed(const char* file, int line, const char* what) {
  log::Message(file, line, log::Severity::ERROR).stream() << "Check failed: " << what;
  std::abort();
}

bool ThreadChecker::CalledOnValidThread() const {
  std::thread::id self = std::this_thread::get_id();
  std::thread::id owner = owner_.load();
  if (owner == self) return true;
  // If two threads race for a detached checker, the exchange lets one win.
  if (owner != std::thread::id()) return false;
  // Detached: the first caller takes it.
  return owner_.compare_exchange_strong(owner, self) || owner == self;
}

}  // namespace deskhelp
