#include "session/loopback_peer.h"

#include "base/logging.h"
#include "session/description_exchange.h"

namespace deskhelp {

using rtcengine::SessionDescriptionInterface;

std::unique_ptr<LoopbackPeer> LoopbackPeer::Create(
    rtcengine::PeerConnectionFactoryInterface* factory,
    const rtcengine::PeerConnectionInterface::RTCConfiguration& configuration, ToHost to_host) {
  std::unique_ptr<LoopbackPeer> peer(new LoopbackPeer(std::move(to_host)));
  PeerConnectionConstraints constraints;
  constraints.SetMandatory(rtcengine::MediaConstraintsInterface::kOfferToReceiveVideo, true);
  peer->peer_connection_ = factory->CreatePeerConnection(configuration, &constraints, peer.get());
  if (!peer->peer_connection_) return nullptr;
  return peer;
}

LoopbackPeer::~LoopbackPeer() {
  // After Close no observer call runs, so the source is ours to touch.
  if (peer_connection_) peer_connection_->Close();
  // The source was given a plain pointer to this object, so it must let go before the object does.
  if (source_) source_->RemoveSink(this);
  source_.reset();
  peer_connection_.reset();
}

void LoopbackPeer::OnHostOffer(const std::string& sdp) {
  auto offer =
      rtcengine::CreateSessionDescription(SessionDescriptionInterface::kOffer, sdp, nullptr);
  // An offer that does not parse ends here: no answer is requested and the host hears nothing
  // back.
  if (!offer) return;
  // The offer goes in before the answer is requested, since an answer is made against the remote
  // description.
  peer_connection_->SetRemoteDescription(DummySetSessionDescriptionObserver::Create(),
                                         offer.release());
  // Not owning: the peer outlives its connection's callbacks.
  peer_connection_->CreateAnswer(
      std::shared_ptr<rtcengine::CreateSessionDescriptionObserver>(std::shared_ptr<void>(), this),
      nullptr);
}

bool LoopbackPeer::AddHostCandidate(const rtcengine::IceCandidateInterface* candidate) {
  return peer_connection_->AddIceCandidate(candidate);
}

void LoopbackPeer::OnAddStream(std::shared_ptr<rtcengine::MediaStreamInterface> stream) {
  if (!stream) return;
  for (const auto& track : stream->GetVideoTracks()) {
    source_ = track->GetSource();
    if (source_) source_->AddOrUpdateSink(this, 0);
  }
}

void LoopbackPeer::OnIceCandidate(const rtcengine::IceCandidateInterface* candidate) {
  if (to_host_.candidate) to_host_.candidate(candidate);
}

void LoopbackPeer::OnSuccess(SessionDescriptionInterface* desc) {
  std::unique_ptr<SessionDescriptionInterface> answer(desc);
  // The text is taken while the answer is still owned here. SetLocalDescription receives the
  // object itself, so the host gets a second description parsed from the text.
  std::string sdp;
  answer->ToString(&sdp);
  peer_connection_->SetLocalDescription(DummySetSessionDescriptionObserver::Create(),
                                        answer.release());
  if (to_host_.answer)
    to_host_.answer(
        rtcengine::CreateSessionDescription(SessionDescriptionInterface::kAnswer, sdp, nullptr));
}

void LoopbackPeer::OnFailure(const std::string& error) { DH_LOG(ERROR) << error; }

// Only the number of frames matters, not their content; the counter is atomic because frames() may
// read it from another thread.
void LoopbackPeer::OnFrame(const rtcengine::VideoFrame&) { ++frames_; }

}  // namespace deskhelp
