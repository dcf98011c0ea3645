// The Conductor and the person's list of past sessions: each session that
// ran is recorded when it ends, and the window is told the list at each
// load and after each session.
#include <utility>

#include "base/logging.h"
#include "session/conductor.h"
#include "session/page_script.h"

namespace deskhelp {

void Conductor::KeepSessionHistory(const std::string& path) {
  Post(
      [this, path] { history_ = path.empty() ? nullptr : std::make_unique<SessionHistory>(path); });
}

void Conductor::ShowSessionHistory() {
  DH_CHECK_THREAD(ui_thread_);
  Post([this] {
    if (history_)
      RunPageScript(PageCall("onSessionHistory", SessionHistoryPageJson(history_->Read())));
  });
}

void Conductor::RecordSessionEnd(SessionEnd how) {
  DH_CHECK(control_->IsCurrent());
  std::optional<SessionRecord> record = recorder_.Ended(how);
  if (!record || !history_) return;
  DH_LOG(INFO) << "Conductor: the session ended (" << record->ended << ", "
               << record->duration.count() << " ms)";
  history_->Add(*record);
  RunPageScript(PageCall("onSessionHistory", SessionHistoryPageJson(history_->Read())));
}

}  // namespace deskhelp
