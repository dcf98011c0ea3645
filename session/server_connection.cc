// The Conductor and the server connection: signing in, losing and getting
// back the connection, and why it cannot be made. A running session lives on
// while the server is away: its media and data go peer to peer, and it ends
// with its own peer connection (or the person's End), not with the server.
#include "base/logging.h"
#include "session/conductor.h"
#include "session/page_script.h"

namespace deskhelp {

void Conductor::OnSignedIn(std::string room_id) {
  Post([this, room_id = std::move(room_id)] {
    DH_LOG(INFO) << "Conductor::OnSignedIn";
    if (!grant_dropped_in_room_.empty()) {
      // The server kept the grant for the room while we were away: end it
      // there too, or the room stays busy with a supporter nobody answers.
      if (grant_dropped_in_room_ == room_id) client_->SendBye();
      grant_dropped_in_room_.clear();
    }
    window_.SignedIn(room_id);
    RunPageScript(PageCall("onSignedIn", room_id));
  });
}

void Conductor::OnConnecting() {
  Post([this] {
    HandleServerLinkDown("Conductor::OnConnecting", "onConnecting");
    window_.Connecting();
  });
}

void Conductor::OnDisconnected() {
  Post([this] {
    HandleServerLinkDown("Conductor::OnDisconnected", "onDisconnected");
    window_.Disconnected();
  });
}

void Conductor::OnConnectFailed() { OnDisconnected(); }

void Conductor::HandleServerLinkDown(const char* report, const char* page_call) {
  DH_CHECK(control_->IsCurrent());
  DH_LOG(INFO) << report;
  if (CurrentPeerConnection(nullptr)) {
    DH_LOG(INFO) << "The server connection is down; the session goes on";
  } else {
    // A grant or a prepared screen came through the lost connection: a new
    // request must come through the next one.
    if (access_granted_) grant_dropped_in_room_ = window_.room();
    TearDownPeerConnection();
  }
  RunPageScript(PageCall(page_call));
}

void Conductor::OnServerProblem(const std::string& kind, const std::string& server, bool retrying) {
  Post([this, kind, server, retrying] {
    window_.ServerProblem(kind, server, retrying);
    RunPageScript(PageCall("onServerProblem", {kind, server, retrying ? "retry" : "final"}));
  });
}

// The session could not be built (the engine failed): the supporter and the
// page hear that it ended, and the host stays signed in for the next one.
void Conductor::EndSessionThatCouldNotStart() {
  DH_CHECK(control_->IsCurrent());
  client_->SendBye();
  HandlePeerDisconnected(SessionEnd::kCouldNotStart);
}

}  // namespace deskhelp
