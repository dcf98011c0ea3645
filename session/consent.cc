// The Conductor's part in the person's consent beyond the first answer: a
// request the server withdraws, a grant that lapses unused or is revoked
// before the supporter connects, and the whole state for a page that loaded
// again.
#include <utility>

#include "base/logging.h"
#include "session/conductor.h"
#include "session/page_script.h"

namespace deskhelp {

void Conductor::OnRequestWithdrawn(const std::string& reason) {
  Post([this, reason] { HandleRequestWithdrawn(reason); });
}

void Conductor::HandleRequestWithdrawn(const std::string& reason) {
  DH_CHECK(control_->IsCurrent());
  DH_LOG(INFO) << "Conductor: the access request was withdrawn";
  window_.RequestEnded();
  if (access_granted_ && !CurrentPeerConnection(nullptr)) {
    // The server withdraws only a request still undecided there: an Allow
    // of ours it had not received when the supporter left took nothing.
    TearDownPeerConnection();
    window_.SessionEnded();
  } else if (!access_granted_) {
    DropPreparedScreenVideo();
  }
  RunPageScript(PageCall("onRequestWithdrawn", reason));
}

void Conductor::SetGrantLapse(std::chrono::milliseconds after) {
  Post([this, after] { grant_lapse_after_ = after; });
}

void Conductor::StartGrantLapse() {
  DH_CHECK(control_->IsCurrent());
  grant_lapse_->Start(grant_lapse_after_, [this] { HandleGrantLapsed(); });
}

void Conductor::GrantUsed() {
  DH_CHECK(control_->IsCurrent());
  grant_lapse_->Stop();
}

void Conductor::HandleGrantLapsed() {
  DH_CHECK(control_->IsCurrent());
  if (!access_granted_) return;
  DH_LOG(INFO) << "Conductor: the grant lapsed unused";
  // BYE ends the grant at the server too: a later offer reaches nobody.
  client_->SendBye();
  TearDownPeerConnection();
  window_.SessionEnded();
  RunPageScript(PageCall("onGrantLapsed"));
}

void Conductor::RevokeGrant() {
  DH_CHECK(control_->IsCurrent());
  DH_LOG(INFO) << "Conductor: the grant was revoked";
  client_->SendBye();
  TearDownPeerConnection();
  window_.SessionEnded();
  RunPageScript(PageCall("onPeerDisconnected"));
}

void Conductor::ShowStateOnPage() {
  DH_CHECK_THREAD(ui_thread_);
  Post([this] {
    if (!window_.told()) return;
    RunPageScript(PageCall("onHostState", window_.ToJson(remote_control_.input_allowed())));
  });
}

}  // namespace deskhelp
