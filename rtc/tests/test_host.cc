/*
 * Turns relayed JSON texts into peer connection calls, and engine callbacks into outgoing JSON
 * plus entries in one Record. Incoming texts enter through OnSupporterText; local descriptions and
 * candidates leave through send_. Start has to succeed first, since texts that arrive without a
 * peer connection are dropped. Callbacks write the Record under mutex_ while the test's thread
 * waits on it in WaitFor, so calls into the data channel are made with that mutex released.
 */
#include "rtc/tests/test_host.h"

#include <json/json.h>

#include <chrono>

namespace deskhelp::test {

// One instance serves both answers and offers; OnCreated tells them apart by the description's own
// type.
class TestHost::CreateObserver : public CreateSessionDescriptionObserver {
 public:
  explicit CreateObserver(TestHost* host) : host_(host) {}
  void OnSuccess(SessionDescriptionInterface* desc) override { host_->OnCreated(desc); }
  void OnFailure(const std::string& error) override {
    host_->Note([&](Record& r) {
      ++r.create_failures;
      r.errors.push_back("create: " + error);
    });
  }

 private:
  TestHost* host_;
};

// Made anew for each description set. Success leaves no entry, so a test sees only failures,
// counted and with their text.
class TestHost::SetObserver : public SetSessionDescriptionObserver {
 public:
  explicit SetObserver(TestHost* host) : host_(host) {}
  void OnSuccess() override { host_->CheckThread(); }
  void OnFailure(const std::string& error) override {
    host_->CheckThread();
    host_->Note([&](Record& r) {
      ++r.set_failures;
      r.errors.push_back("set: " + error);
    });
  }

 private:
  TestHost* host_;
};

namespace {

class HostConstraints : public MediaConstraintsInterface {
 public:
  HostConstraints() { mandatory_.push_back({kOfferToReceiveVideo, "false"}); }
  const MediaConstraintsInterface::Constraints& GetMandatory() const override { return mandatory_; }
  const MediaConstraintsInterface::Constraints& GetOptional() const override { return optional_; }

 private:
  MediaConstraintsInterface::Constraints mandatory_;
  MediaConstraintsInterface::Constraints optional_;
};

std::string Write(const Json::Value& value) {
  Json::StyledWriter writer;
  return writer.write(value);
}

}  // namespace

TestHost::TestHost(Sender send) : send_(std::move(send)) {}

// Harmless after an explicit TearDown: every pointer is null by then and the resets do nothing.
TestHost::~TestHost() { TearDown(); }

bool TestHost::Start(const PeerConnectionInterface::RTCConfiguration& configuration,
                     std::unique_ptr<VideoCapturer> capturer) {
  network_thread_ = std::make_unique<Thread>("rtc-network");
  signaling_thread_ = std::make_unique<Thread>("rtc-signaling");
  network_thread_->Start();
  signaling_thread_->Start();
  // CheckThread reads this atomic copy from callbacks instead of the unique_ptr, which TearDown
  // resets on another thread. It is set before the peer connection exists, so the first callback
  // already finds it.
  signaling_raw_ = signaling_thread_.get();
  factory_ = CreatePeerConnectionFactory(network_thread_.get(), network_thread_.get(),
                                         signaling_thread_.get());
  if (!factory_) return false;
  HostConstraints constraints;
  peer_connection_ = factory_->CreatePeerConnection(configuration, &constraints, this);
  if (!peer_connection_) return false;
  create_observer_ = std::make_shared<CreateObserver>(this);
  // Without a capturer the connection carries no stream and Start still succeeds.
  if (capturer) {
    auto stream = factory_->CreateLocalMediaStream("stream_label");
    auto source = factory_->CreateVideoSource(std::move(capturer), nullptr);
    auto track = factory_->CreateVideoTrack("video_label", source);
    stream->AddTrack(track);
    if (!peer_connection_->AddStream(stream)) return false;
  }
  return true;
}

void TestHost::OnSupporterText(const std::string& text) {
  if (!peer_connection_) return;
  Json::Reader reader;
  Json::Value message;
  if (!reader.parse(text, message)) return;
  // A non-empty "type" marks a description; anything else is taken as a candidate. So
  // {"type":"offer","sdp":"..."} goes into the branch below, while
  // {"sdpMid":"0","sdpMLineIndex":0,"candidate":"..."} falls through it.
  const std::string type = message.get("type", "").asString();
  if (!type.empty()) {
    SdpParseError error;
    auto desc = CreateSessionDescription(type, message.get("sdp", "").asString(), &error);
    if (!desc) {
      Note([&](Record& r) { r.errors.push_back("parse: " + error.description); });
      return;
    }
    // Read before release() below, which hands the description over and leaves desc null.
    const bool offer = desc->type() == SessionDescriptionInterface::kOffer;
    peer_connection_->SetRemoteDescription(std::make_shared<SetObserver>(this), desc.release());
    if (offer) {
      peer_connection_->CreateAnswer(create_observer_, nullptr);
      if (before_own_offer_) before_own_offer_();
      // Asked for without waiting for the answer to be created or set, so both requests can be
      // pending at once.
      peer_connection_->CreateOffer(create_observer_, nullptr);
    }
    return;
  }
  SdpParseError error;
  auto candidate = CreateIceCandidate(message.get("sdpMid", "").asString(),
                                      message.get("sdpMLineIndex", -1).asInt(),
                                      message.get("candidate", "").asString(), &error);
  // A candidate that fails to parse is null and counts as refused without reaching the engine. The
  // pointer is only lent; the object is freed when this function returns.
  const bool added = candidate && peer_connection_->AddIceCandidate(candidate.get());
  Note([&](Record& r) { ++(added ? r.remote_candidates_added : r.remote_candidates_refused); });
}

void TestHost::OnCreated(SessionDescriptionInterface* desc) {
  CheckThread();
  // Owns the description until release() below, so text and type are copied out first.
  std::unique_ptr<SessionDescriptionInterface> owned(desc);
  std::string sdp;
  owned->ToString(&sdp);
  const std::string type = owned->type();
  peer_connection_->SetLocalDescription(std::make_shared<SetObserver>(this), owned.release());
  Json::Value message;
  message["sdp"] = sdp;
  message["type"] = type;
  send_(Write(message));
  // Counted after send_ returns, so a test woken by this count knows the text has been passed on.
  Note([&](Record& r) { ++(type == "offer" ? r.offers_sent : r.answers_sent); });
}

bool TestHost::SendOnChannel(const std::string& text) {
  std::shared_ptr<DataChannelInterface> channel;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the channel alive once the lock is gone. Sending under the lock could
    // deadlock if it led to a callback on this thread, as Note takes the same non-recursive mutex.
    channel = data_channel_;
  }
  return channel && channel->Send(DataBuffer(text));
}

void TestHost::CloseChannel() {
  std::shared_ptr<DataChannelInterface> channel;
  {
    std::lock_guard lock(mutex_);
    channel = data_channel_;
  }
  if (channel) channel->Close();
}

void TestHost::TearDown() {
  std::shared_ptr<DataChannelInterface> channel;
  {
    std::lock_guard lock(mutex_);
    channel.swap(data_channel_);
  }
  if (channel) {
    // Unregistered before Close, so the host's own teardown adds no channel states to the Record.
    channel->UnregisterObserver();
    channel->Close();
    channel.reset();
  }
  peer_connection_.reset();
  create_observer_.reset();
  factory_.reset();
  // The threads go last because the factory was built on pointers to them.
  signaling_thread_.reset();
  network_thread_.reset();
}

void TestHost::OnSignalingChange(PeerConnectionInterface::SignalingState) { CheckThread(); }

void TestHost::OnDataChannel(std::shared_ptr<DataChannelInterface> channel) {
  CheckThread();
  channel->RegisterObserver(this);
  const std::string label = channel->label();
  {
    std::lock_guard lock(mutex_);
    // A later channel replaces this one for sending and closing, while the labels of both stay
    // recorded.
    data_channel_ = channel;
  }
  Note([&](Record& r) { r.channel_labels.push_back(label); });
}

void TestHost::OnRenegotiationNeeded() { CheckThread(); }

void TestHost::OnIceConnectionChange(PeerConnectionInterface::IceConnectionState state) {
  CheckThread();
  Note([&](Record& r) { r.ice_states.push_back(state); });
}

void TestHost::OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) { CheckThread(); }

void TestHost::OnIceCandidate(const IceCandidateInterface* candidate) {
  CheckThread();
  std::string text;
  // A candidate that cannot be written as text is neither sent nor counted.
  if (!candidate->ToString(&text)) return;
  Json::Value message;
  message["sdpMid"] = candidate->sdp_mid();
  message["sdpMLineIndex"] = candidate->sdp_mline_index();
  message["candidate"] = text;
  send_(Write(message));
  Note([](Record& r) { ++r.local_candidates; });
}

void TestHost::OnSessionFailed(const std::string& reason) {
  CheckThread();
  Note([&](Record& r) { r.session_failures.push_back(reason); });
}

void TestHost::OnStateChange() {
  CheckThread();
  std::shared_ptr<DataChannelInterface> channel;
  {
    std::lock_guard lock(mutex_);
    channel = data_channel_;
  }
  // The callback carries no state, so it is read from the channel; once TearDown has taken the
  // channel away, nothing is recorded.
  if (!channel) return;
  const auto state = channel->state();
  Note([&](Record& r) { r.channel_states.push_back(state); });
}

void TestHost::OnMessage(const DataBuffer& buffer) {
  CheckThread();
  Note([&](Record& r) { r.messages.push_back(buffer.data); });
}

TestHost::Record TestHost::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

bool TestHost::WaitFor(const std::function<bool(const Record&)>& done, int timeout_ms) {
  std::unique_lock lock(mutex_);
  // The condition is tested before any waiting, so one already met returns at once. It runs with
  // mutex_ held and must not call record() or other methods that lock it.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done(record_); });
}

// The change runs under the lock, so it must not call Note again.
void TestHost::Note(const std::function<void(Record&)>& change) {
  std::lock_guard lock(mutex_);
  change(record_);
  cv_.notify_all();
}

void TestHost::CheckThread() {
  Thread* signaling = signaling_raw_;
  // Also true before Start has set the pointer. The flag is never cleared, so one stray callback
  // marks the whole run.
  if (!signaling || !signaling->IsCurrent()) {
    Note([](Record& r) { r.observer_on_wrong_thread = true; });
  }
}

}  // namespace deskhelp::test
