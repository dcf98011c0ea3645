// The Conductor's exchange of descriptions and candidates: the supporter's
// relayed texts (control sequence), the host's own descriptions and
// candidates as the engine makes them (engine signaling thread), and the
// loopback mode, in which an internal peer answers the host's offer.
#include "session/description_exchange.h"

#include <json/json.h>

#include <utility>

#include "base/logging.h"
#include "session/conductor.h"
#include "session/json_readers.h"

namespace deskhelp {

using rtcengine::IceCandidateInterface;
using rtcengine::PeerConnectionInterface;
using rtcengine::SessionDescriptionInterface;

namespace {

// Members of the relayed texts.
constexpr char kSessionDescriptionTypeName[] = "type";
constexpr char kSessionDescriptionSdpName[] = "sdp";
constexpr char kCandidateSdpMidName[] = "sdpMid";
constexpr char kCandidateSdpMlineIndexName[] = "sdpMLineIndex";
constexpr char kCandidateSdpName[] = "candidate";

std::string Write(const Json::Value& value) {
  Json::StyledWriter writer;
  return writer.write(value);
}

}  // namespace

// ---- PeerConnectionConstraints ----------------------------------------------

void PeerConnectionConstraints::SetMandatory(const std::string& key, bool value) {
  for (auto it = mandatory_.begin(); it != mandatory_.end(); ++it) {
    if (it->key == key) {
      mandatory_.erase(it);
      break;
    }
  }
  mandatory_.push_back({key, value ? "true" : "false"});
}

// ---- DummySetSessionDescriptionObserver --------------------------------------

std::shared_ptr<DummySetSessionDescriptionObserver> DummySetSessionDescriptionObserver::Create() {
  return std::make_shared<DummySetSessionDescriptionObserver>();
}

void DummySetSessionDescriptionObserver::OnSuccess() {
  DH_LOG(INFO) << "DummySetSessionDescriptionObserver::OnSuccess";
}

void DummySetSessionDescriptionObserver::OnFailure(const std::string& error) {
  DH_LOG(INFO) << "DummySetSessionDescriptionObserver::OnFailure " << error;
}

// ---- relayed texts (control sequence) ------------------------------------------

std::shared_ptr<rtcengine::CreateSessionDescriptionObserver> Conductor::AsCreateObserver() {
  // Not owning: the engine's threads are joined before the Conductor goes.
  return std::shared_ptr<rtcengine::CreateSessionDescriptionObserver>(std::shared_ptr<void>(),
                                                                      this);
}

void Conductor::HandleSignalingMessage(const std::string& message) {
  DH_CHECK(control_->IsCurrent());
  if (!access_granted_) return;
  if (!CurrentPeerConnection(nullptr) && !StartPeerConnection()) {
    DH_LOG(ERROR) << "Failed to initialize our PeerConnection instance";
    EndSessionThatCouldNotStart();
    return;
  }

  Json::Value json;
  if (!ParseSupporterJson(message, &json, /*collect_comments=*/false)) {
    // Its text only at DEBUG: what a supporter sends stays out of the log.
    DH_LOG(WARNING) << "Received unknown message. (not JSON, " << message.size() << " bytes)";
    DH_LOG(DEBUG) << "Received unknown message: " << message;
    return;
  }
  std::string type;
  GetStringFromJsonObject(json, kSessionDescriptionTypeName, &type);
  if (!type.empty())
    HandleDescription(type, json, message);
  else
    HandleCandidate(json, message);
}

void Conductor::HandleDescription(const std::string& type, const Json::Value& json,
                                  const std::string& message) {
  DH_CHECK(control_->IsCurrent());
  if (type == "offer-loopback") {
    GrantUsed();
    StartLoopback();
    return;
  }
  std::string sdp;
  if (!GetStringFromJsonObject(json, kSessionDescriptionSdpName, &sdp)) {
    DH_LOG(WARNING) << "Can't parse received session description message.";
    return;
  }
  rtcengine::SdpParseError error;
  std::unique_ptr<SessionDescriptionInterface> desc =
      rtcengine::CreateSessionDescription(type, sdp, &error);
  if (!desc) {
    DH_LOG(WARNING) << "Can't parse received session description message. "
                    << "SdpParseError was: " << error.description;
    return;
  }
  // The text holds the supporter's ICE password and DTLS fingerprint.
  DH_LOG(INFO) << "Received session description: " << type << ", " << message.size() << " bytes";
  DH_LOG(DEBUG) << "Received session description: " << message;
  const bool offer = desc->type() == SessionDescriptionInterface::kOffer;
  auto pc = CurrentPeerConnection(nullptr);
  pc->SetRemoteDescription(DummySetSessionDescriptionObserver::Create(), desc.release());
  if (offer) {
    GrantUsed();
    pc->CreateAnswer(AsCreateObserver(), nullptr);
    pc->CreateOffer(AsCreateObserver(), nullptr);
    HandlePeerConnected();
  }
}

void Conductor::HandleCandidate(const Json::Value& json, const std::string& message) {
  DH_CHECK(control_->IsCurrent());
  std::string sdp_mid;
  int sdp_mlineindex = 0;
  std::string sdp;
  if (!GetStringFromJsonObject(json, kCandidateSdpMidName, &sdp_mid) ||
      !GetIntFromJsonObject(json, kCandidateSdpMlineIndexName, &sdp_mlineindex) ||
      !GetStringFromJsonObject(json, kCandidateSdpName, &sdp)) {
    DH_LOG(WARNING) << "Can't parse received message.";
    return;
  }
  rtcengine::SdpParseError error;
  std::unique_ptr<IceCandidateInterface> candidate =
      rtcengine::CreateIceCandidate(sdp_mid, sdp_mlineindex, sdp, &error);
  if (!candidate) {
    DH_LOG(WARNING) << "Can't parse received candidate message. "
                    << "SdpParseError was: " << error.description;
    return;
  }
  if (!CurrentPeerConnection(nullptr)->AddIceCandidate(candidate.get())) {
    DH_LOG(WARNING) << "Failed to apply the received candidate";
    return;
  }
  DH_LOG(INFO) << "Received candidate: " << message.size() << " bytes";
  DH_LOG(DEBUG) << "Received candidate: " << message;
}

// ---- loopback mode (control sequence) --------------------------------------------

void Conductor::StartLoopback() {
  DH_CHECK(control_->IsCurrent());
  std::vector<std::shared_ptr<rtcengine::MediaStreamInterface>> kept;
  {
    std::lock_guard lock(mutex_);
    loopback_ = true;
  }
  if (auto pc = CurrentPeerConnection(nullptr)) kept = pc->local_streams();
  std::shared_ptr<PeerConnectionInterface> released;
  {
    std::lock_guard lock(mutex_);
    released = std::move(peer_connection_);
    peer_connection_.reset();
  }
  released.reset();
  // The new connection's candidates wait for its offer again.
  signaling_thread_->Invoke([this] {
    local_description_sent_ = false;
    held_loopback_candidates_.clear();
  });
  if (MakePeerConnection()) {
    auto pc = CurrentPeerConnection(nullptr);
    for (const auto& stream : kept) pc->AddStream(stream);
    MakeLoopbackPeer();
    pc->CreateOffer(AsCreateObserver(), nullptr);
  }
  if (!CurrentPeerConnection(nullptr)) {
    DH_LOG(ERROR) << "Failed to initialize our PeerConnection instance";
    EndSessionThatCouldNotStart();
  }
}

void Conductor::MakeLoopbackPeer() {
  DH_CHECK(control_->IsCurrent());
  PeerConnectionInterface::RTCConfiguration configuration;
  // A server that sent no usable entry leaves host candidates only.
  if (!ice_server_.urls.empty()) configuration.servers.push_back(ice_server_);
  configuration.loopback_candidates = true;
  LoopbackPeer::ToHost to_host;
  // Both run on the engine's signaling thread, while the session is ours.
  to_host.answer = [this](std::unique_ptr<SessionDescriptionInterface> answer) {
    auto pc = CurrentPeerConnection(nullptr);
    if (pc && answer)
      pc->SetRemoteDescription(DummySetSessionDescriptionObserver::Create(), answer.release());
  };
  to_host.candidate = [this](const IceCandidateInterface* candidate) {
    auto pc = CurrentPeerConnection(nullptr);
    if (pc && !pc->AddIceCandidate(candidate))
      DH_LOG(WARNING) << "Failed to apply the received candidate";
  };
  std::shared_ptr<LoopbackPeer> made =
      LoopbackPeer::Create(factory_.get(), configuration, std::move(to_host));
  if (!made) DH_LOG(ERROR) << "Cannot make the loopback peer";
  std::shared_ptr<LoopbackPeer> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(loopback_peer_, std::move(made));
  }
}

// ---- the host's descriptions and candidates (engine signaling thread) -------------

void Conductor::OnIceCandidate(const IceCandidateInterface* candidate) {
  DH_CHECK(OnEngineSignalingThread());
  DH_LOG(INFO) << "Conductor::OnIceCandidate " << candidate->sdp_mline_index();
  bool is_loopback = false;
  auto pc = CurrentPeerConnection(&is_loopback);
  if (!pc) return;
  if (is_loopback) {
    // To the internal peer, which stands for the host's other end, once it
    // has our offer.
    if (!local_description_sent_) {
      std::string text;
      candidate->ToString(&text);
      if (auto copy = rtcengine::CreateIceCandidate(candidate->sdp_mid(),
                                                    candidate->sdp_mline_index(), text, nullptr))
        held_loopback_candidates_.push_back(std::move(copy));
      return;
    }
    auto internal_peer = CurrentLoopbackPeer();
    if (!internal_peer || !internal_peer->AddHostCandidate(candidate))
      DH_LOG(WARNING) << "Failed to apply the received candidate";
    return;
  }
  Json::Value json;
  json[kCandidateSdpMidName] = candidate->sdp_mid();
  json[kCandidateSdpMlineIndexName] = candidate->sdp_mline_index();
  std::string sdp;
  if (!candidate->ToString(&sdp)) {
    DH_LOG(ERROR) << "Failed to serialize candidate";
    return;
  }
  json[kCandidateSdpName] = sdp;
  std::string text = Write(json);
  if (!local_description_sent_) {
    held_candidates_.push_back(std::move(text));
    return;
  }
  client_->SendSignalingMessage(text);
}

void Conductor::OnSuccess(SessionDescriptionInterface* desc) {
  DH_CHECK(OnEngineSignalingThread());
  std::unique_ptr<SessionDescriptionInterface> owned(desc);
  bool is_loopback = false;
  auto pc = CurrentPeerConnection(&is_loopback);
  if (!pc) return;
  std::string sdp;
  owned->ToString(&sdp);
  const std::string type = owned->type();
  pc->SetLocalDescription(DummySetSessionDescriptionObserver::Create(), owned.release());

  if (is_loopback) {
    // The internal peer answers our offer; its answer comes back as the
    // remote description (LoopbackPeer::ToHost). Nothing is sent.
    if (type == SessionDescriptionInterface::kOffer) {
      if (auto internal_peer = CurrentLoopbackPeer()) {
        internal_peer->OnHostOffer(sdp);
        local_description_sent_ = true;
        for (const auto& held : held_loopback_candidates_) {
          if (!internal_peer->AddHostCandidate(held.get()))
            DH_LOG(WARNING) << "Failed to apply the received candidate";
        }
      }
      held_loopback_candidates_.clear();
    }
    return;
  }

  Json::Value json;
  json[kSessionDescriptionSdpName] = sdp;
  json[kSessionDescriptionTypeName] = type;
  client_->SendSignalingMessage(Write(json));
  if (!local_description_sent_) {
    local_description_sent_ = true;
    for (const std::string& text : held_candidates_) client_->SendSignalingMessage(text);
    held_candidates_.clear();
  }
}

void Conductor::OnFailure(const std::string& error) {
  DH_CHECK(OnEngineSignalingThread());
  DH_LOG(ERROR) << error;
}

}  // namespace deskhelp
