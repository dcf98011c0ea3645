// What the host's peer connection hands the engine while descriptions and
// candidates are exchanged. The exchange itself is the Conductor's
// (description_exchange.cc): the supporter's texts arrive through the
// signaling client, the host's go back through it or, in loopback mode, to
// the internal loopback peer.
#pragma once

#include <memory>
#include <string>

#include "rtc/peer_connection_interface.h"

namespace deskhelp {

// The constraints of one peer connection, made afresh for each.
class PeerConnectionConstraints : public rtcengine::MediaConstraintsInterface {
 public:
  ~PeerConnectionConstraints() override = default;
  const Constraints& GetMandatory() const override { return mandatory_; }
  const Constraints& GetOptional() const override { return optional_; }

  // Replaces an earlier mandatory entry of the same key.
  void SetMandatory(const std::string& key, bool value);

 private:
  Constraints mandatory_;
  Constraints optional_;
};

// Hears how setting a description went; a failed set is only logged.
class DummySetSessionDescriptionObserver : public rtcengine::SetSessionDescriptionObserver {
 public:
  static std::shared_ptr<DummySetSessionDescriptionObserver> Create();
  void OnSuccess() override;
  void OnFailure(const std::string& error) override;
};

}  // namespace deskhelp
