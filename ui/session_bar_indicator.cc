#include "ui/session_bar_indicator.h"

#include <string>
#include <utility>

#include "base/logging.h"
#include "runtime/task.h"

namespace deskhelp {

SessionBarIndicator::SessionBarIndicator(std::function<void()> end_session)
    : end_session_(std::move(end_session)) {}

SessionBarIndicator::~SessionBarIndicator() { Hide(); }

void SessionBarIndicator::Show(const Shown& shown) {
  desktop::SessionBarState state{shown.supporter, shown.connected, shown.control};
  std::lock_guard lock(mutex_);
  if (bar_) {
    bar_->Update(state);
    return;
  }
  std::string error;
  // The bar's thread only posts: DisconnectPeer waits for the control
  // sequence, which may be joining the bar's thread.
  bar_ = desktop::SessionBar::Show(
      "", state, [end = end_session_] { runtime::PostTask(runtime::TID_UI, end); }, &error);
  if (!bar_ && !failed_) {
    failed_ = true;
    DH_LOG(ERROR) << "the session bar cannot be shown: " << error;
  }
}

void SessionBarIndicator::Hide() {
  std::unique_ptr<desktop::SessionBar> bar;
  {
    std::lock_guard lock(mutex_);
    bar = std::move(bar_);
  }
}

unsigned long SessionBarIndicator::window() {
  std::lock_guard lock(mutex_);
  return bar_ ? bar_->window() : 0;
}

}  // namespace deskhelp
