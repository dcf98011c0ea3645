// The Conductor's part in the session indicator: every change of the grant,
// the session or the control switch reaches it, on the control sequence.
#include "session/session_indicator.h"

#include <utility>

#include "session/conductor.h"

namespace deskhelp {

void Conductor::SetSessionIndicator(std::shared_ptr<SessionIndicator> indicator) {
  DH_CHECK_THREAD(ui_thread_);
  Post([this, indicator = std::move(indicator)] {
    indicator_ = indicator;
    window_.OnSessionChange([this] { UpdateIndicator(); });
    UpdateIndicator();
  });
}

void Conductor::UpdateIndicator() {
  DH_CHECK(control_->IsCurrent());
  if (!indicator_) return;
  if (!window_.granted() && !window_.session()) {
    indicator_->Hide();
    return;
  }
  SessionIndicator::Shown shown;
  shown.supporter = window_.supporter();
  shown.connected = window_.session();
  shown.control = remote_control_.input_allowed();
  indicator_->Show(shown);
}

}  // namespace deskhelp
