// The host's second, internal peer for the supporter's loopback request. The
// engine cannot negotiate a connection with itself (both ends would take the
// same DTLS role), so this receive-only peer answers the host's own offer
// and takes its video: the host's media path runs end to end while nothing
// goes to the supporter.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "rtc/peer_connection_interface.h"

namespace deskhelp {

class LoopbackPeer : public rtcengine::PeerConnectionObserver,
                     public rtcengine::CreateSessionDescriptionObserver,
                     public rtcengine::VideoSinkInterface {
 public:
  // Where the peer's answer and candidates go: to the host's connection.
  // Called on the engine's signaling thread.
  struct ToHost {
    std::function<void(std::unique_ptr<rtcengine::SessionDescriptionInterface>)> answer;
    std::function<void(const rtcengine::IceCandidateInterface*)> candidate;
  };

  // Null when the engine refuses the connection. Any thread but the engine's.
  static std::unique_ptr<LoopbackPeer> Create(
      rtcengine::PeerConnectionFactoryInterface* factory,
      const rtcengine::PeerConnectionInterface::RTCConfiguration& configuration, ToHost to_host);
  // Closes the connection; no callback runs after it returns.
  ~LoopbackPeer() override;

  // The host's offer, SDP text. Engine signaling thread.
  void OnHostOffer(const std::string& sdp);
  // False when the peer cannot take the candidate (yet).
  bool AddHostCandidate(const rtcengine::IceCandidateInterface* candidate);
  // Decoded frames of the host's video so far. Any thread.
  int frames() const { return frames_; }

  // rtcengine::PeerConnectionObserver
  void OnSignalingChange(rtcengine::PeerConnectionInterface::SignalingState) override {}
  void OnAddStream(std::shared_ptr<rtcengine::MediaStreamInterface> stream) override;
  void OnDataChannel(std::shared_ptr<rtcengine::DataChannelInterface>) override {}
  void OnRenegotiationNeeded() override {}
  void OnIceConnectionChange(rtcengine::PeerConnectionInterface::IceConnectionState) override {}
  void OnIceGatheringChange(rtcengine::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const rtcengine::IceCandidateInterface* candidate) override;
  // rtcengine::CreateSessionDescriptionObserver
  void OnSuccess(rtcengine::SessionDescriptionInterface* desc) override;
  void OnFailure(const std::string& error) override;
  // rtcengine::VideoSinkInterface, on an engine thread.
  void OnFrame(const rtcengine::VideoFrame& frame) override;

 private:
  explicit LoopbackPeer(ToHost to_host) : to_host_(std::move(to_host)) {}

  ToHost to_host_;
  std::shared_ptr<rtcengine::PeerConnectionInterface> peer_connection_;
  std::shared_ptr<rtcengine::VideoTrackSourceInterface> source_;  // signaling thread
  std::atomic<int> frames_{0};
};

}  // namespace deskhelp
