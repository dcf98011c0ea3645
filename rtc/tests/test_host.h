// A small host for engine tests: builds threads, factory and peer connection
// the way the host program does, answers the supporter's offer, makes its own
// offer, trades candidates, adopts the supporter's data channel, and records
// what it saw.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/peer_connection_interface.h"
#include "rtc/thread.h"

namespace deskhelp::test {

// The engine's types, which these fakes stand in for or drive.
using namespace rtcengine;

class TestHost : public PeerConnectionObserver, public DataChannelObserver {
 public:
  using Sender = std::function<void(const std::string& text)>;

  explicit TestHost(Sender send);
  ~TestHost() override;

  // Threads, factory, peer connection, and (with a capturer) the screen
  // stream. False when any of them cannot be made.
  bool Start(const PeerConnectionInterface::RTCConfiguration& configuration,
             std::unique_ptr<VideoCapturer> capturer);
  // A text relayed from the supporter (description or candidate).
  void OnSupporterText(const std::string& text);
  // Runs between asking for the answer to an offer and asking for the
  // host's own offer (on the thread that relays the texts): a test widens
  // the window between the two with it. Before Start.
  void SetBeforeOwnOffer(std::function<void()> hook) { before_own_offer_ = std::move(hook); }
  bool SendOnChannel(const std::string& text);
  void CloseChannel();
  // Data channel, peer connection, factory, threads, in that order.
  void TearDown();

  struct Record {
    int answers_sent = 0;
    int offers_sent = 0;
    int local_candidates = 0;
    int remote_candidates_added = 0;
    int remote_candidates_refused = 0;
    int set_failures = 0;
    int create_failures = 0;
    std::vector<std::string> errors;
    std::vector<std::string> channel_labels;
    std::vector<DataChannelInterface::DataState> channel_states;
    std::vector<std::string> messages;
    std::vector<PeerConnectionInterface::IceConnectionState> ice_states;
    std::vector<std::string> session_failures;
    bool observer_on_wrong_thread = false;
  };
  Record record() const;
  // Waits until `done(record)` holds; false on timeout.
  bool WaitFor(const std::function<bool(const Record&)>& done, int timeout_ms);

  PeerConnectionInterface* peer_connection() const { return peer_connection_.get(); }
  Thread* signaling_thread() const { return signaling_thread_.get(); }
  Thread* network_thread() const { return network_thread_.get(); }

  // PeerConnectionObserver
  void OnSignalingChange(PeerConnectionInterface::SignalingState) override;
  void OnDataChannel(std::shared_ptr<DataChannelInterface> channel) override;
  void OnRenegotiationNeeded() override;
  void OnIceConnectionChange(PeerConnectionInterface::IceConnectionState state) override;
  void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) override;
  void OnIceCandidate(const IceCandidateInterface* candidate) override;
  void OnSessionFailed(const std::string& reason) override;
  // DataChannelObserver
  void OnStateChange() override;
  void OnMessage(const DataBuffer& buffer) override;

 private:
  class CreateObserver;
  class SetObserver;
  void OnCreated(SessionDescriptionInterface* desc);
  void Note(const std::function<void(Record&)>& change);
  void CheckThread();

  Sender send_;
  std::function<void()> before_own_offer_;
  std::unique_ptr<Thread> network_thread_;
  std::unique_ptr<Thread> signaling_thread_;
  std::atomic<Thread*> signaling_raw_{nullptr};
  std::shared_ptr<PeerConnectionFactoryInterface> factory_;
  std::shared_ptr<PeerConnectionInterface> peer_connection_;
  std::shared_ptr<DataChannelInterface> data_channel_;
  std::shared_ptr<CreateObserver> create_observer_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Record record_;
};

}  // namespace deskhelp::test
