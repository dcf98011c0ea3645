#include "session/conductor.h"

#include <json/json.h>

#include <utility>

#include "base/logging.h"
#include "capture/desktopcapturer.h"
#include "desktop/keyboard_layout.h"
#include "session/control_message.h"
#include "session/host_reports.h"
#include "session/json_readers.h"
#include "session/page_script.h"

namespace deskhelp {

using rtcengine::DataChannelInterface;
using rtcengine::IceCandidateInterface;
using rtcengine::MediaConstraintsInterface;
using rtcengine::PeerConnectionInterface;
using rtcengine::SessionDescriptionInterface;

namespace {

constexpr char kStreamLabel[] = "stream_label";
constexpr char kVideoLabel[] = "video_label";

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

void PeerConnectionConstraints::AddOptional(const std::string& key, const std::string& value) {
  optional.push_back({key, value});
}

void PeerConnectionConstraints::SetMandatory(const std::string& key, bool value) {
  for (auto it = mandatory.begin(); it != mandatory.end(); ++it) {
    if (it->key == key) {
      mandatory.erase(it);
      break;
    }
  }
  mandatory.push_back({key, value ? "true" : "false"});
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

// ---- construction and destruction --------------------------------------------

std::shared_ptr<Conductor> Conductor::Create(PeerConnectionClient* client,
                                             runtime::RefPtr<runtime::Browser> browser) {
  return std::shared_ptr<Conductor>(new Conductor(client, std::move(browser)));
}

Conductor::Conductor(PeerConnectionClient* client, runtime::RefPtr<runtime::Browser> browser)
    : client(client), browser(std::move(browser)) {
  control_ = std::make_unique<rtcengine::Thread>("conductor");
  control_->Start();
  client->RegisterObserver(this);
}

Conductor::~Conductor() {
  DH_CHECK(!control_->IsCurrent());
  // The client lives on and still reports while its connection closes; once
  // this returns no report reaches us.
  client->RegisterObserver(nullptr);
  control_->Invoke([this] { TearDownPeerConnection(); });
  control_->Stop();
}

void Conductor::Post(std::function<void()> task) { control_->Post(std::move(task)); }

void Conductor::Flush() {
  DH_CHECK(!control_->IsCurrent());
  control_->Invoke([] {});
}

Conductor::State Conductor::GetState() {
  State state;
  auto read = [&] {
    state.access_granted = access_granted;
    state.threads = signaling_thread || network_thread;
    state.streams = streams.size();
    std::lock_guard lock(mutex_);
    state.loopback = loopback;
    state.peer_connection = peer_connection != nullptr;
    state.data_channel = data_channel != nullptr;
    state.loopback_frames = loopback_peer_ ? loopback_peer_->frames() : 0;
  };
  if (control_->IsCurrent())
    read();
  else
    control_->Invoke(read);
  state.remote_input_allowed = remote_input_allowed;
  return state;
}

bool Conductor::OnEngineSignalingThread() const {
  rtcengine::Thread* current = rtcengine::Thread::Current();
  return current && current == engine_signaling_.load();
}

std::shared_ptr<PeerConnectionInterface> Conductor::CurrentPeerConnection(bool* is_loopback) {
  std::lock_guard lock(mutex_);
  if (is_loopback) *is_loopback = loopback;
  return peer_connection;
}

std::shared_ptr<LoopbackPeer> Conductor::CurrentLoopbackPeer() {
  std::lock_guard lock(mutex_);
  return loopback_peer_;
}

std::shared_ptr<DataChannelInterface> Conductor::CurrentDataChannel() {
  std::lock_guard lock(mutex_);
  return data_channel;
}

std::shared_ptr<rtcengine::CreateSessionDescriptionObserver> Conductor::AsCreateObserver() {
  // Not owning: the engine's threads are joined before the Conductor goes.
  return std::shared_ptr<rtcengine::CreateSessionDescriptionObserver>(std::shared_ptr<void>(),
                                                                      this);
}

// ---- peer connection ----------------------------------------------------------

bool Conductor::StartPeerConnection() {
  DH_CHECK(control_->IsCurrent());
  held_candidates_.clear();
  held_loopback_candidates_.clear();
  local_description_sent_ = false;

  network_thread = std::make_unique<rtcengine::Thread>("rtc-network");
  network_thread->Start();
  signaling_thread = std::make_unique<rtcengine::Thread>("rtc-signaling");
  signaling_thread->Start();
  engine_signaling_ = signaling_thread.get();

  factory = rtcengine::CreatePeerConnectionFactory(network_thread.get(), network_thread.get(),
                                                   signaling_thread.get());
  if (!factory) {
    TearDownPeerConnection();
    return false;
  }
  if (!MakePeerConnection(true)) {
    TearDownPeerConnection();
    return false;
  }
  AttachScreenStream();
  return CurrentPeerConnection(nullptr) != nullptr;
}

bool Conductor::MakePeerConnection(bool dtls) {
  DH_CHECK(control_->IsCurrent());
  PeerConnectionInterface::RTCConfiguration configuration;
  configuration.servers.push_back(ice_server);
  {
    // Loopback talks to a peer inside this process: 127.0.0.1 is enough and
    // is there on every machine.
    std::lock_guard lock(mutex_);
    if (loopback) configuration.loopback_candidates = true;
  }

  PeerConnectionConstraints constraints;
  constraints.AddOptional(MediaConstraintsInterface::kEnableDtlsSrtp, dtls ? "true" : "false");
  constraints.SetMandatory(MediaConstraintsInterface::kOfferToReceiveVideo, false);
  constraints.SetMandatory(MediaConstraintsInterface::kOfferToReceiveAudio, false);

  auto made = factory->CreatePeerConnection(configuration, &constraints, this);
  std::shared_ptr<PeerConnectionInterface> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(peer_connection, made);
  }
  previous.reset();  // outside the lock: it stops its media
  return made != nullptr;
}

void Conductor::AttachScreenStream() {
  DH_CHECK(control_->IsCurrent());
  if (streams.count(kStreamLabel)) return;
  auto stream = factory->CreateLocalMediaStream(kStreamLabel);
  std::unique_ptr<ScreenCapturer> capturer = std::move(prepared_capturer_);
  if (!capturer) capturer = std::make_unique<ScreenCapturer>();
  capturer->SetCursorObserver(this);
  capturer->SetInputActivity(input_activity_);
  auto source = factory->CreateVideoSource(std::move(capturer), nullptr);
  auto track = factory->CreateVideoTrack(kVideoLabel, source);
  stream->AddTrack(track);
  auto pc = CurrentPeerConnection(nullptr);
  if (!pc->AddStream(stream)) DH_LOG(ERROR) << "Adding stream to PeerConnection failed";
  streams.emplace(stream->id(), stream);
}

void Conductor::TearDownPeerConnection() {
  DH_CHECK(control_->IsCurrent());
  // First, so that the memory the peer connection hands back on closing
  // includes it.
  DropPreparedScreenVideo();
  std::shared_ptr<DataChannelInterface> channel;
  std::shared_ptr<PeerConnectionInterface> pc;
  std::shared_ptr<LoopbackPeer> internal_peer;
  {
    // From here the engine's reports find no session and change nothing.
    std::lock_guard lock(mutex_);
    channel = std::move(data_channel);
    data_channel.reset();
    open_reports_sent_ = false;
    pc = std::move(peer_connection);
    peer_connection.reset();
    internal_peer = std::move(loopback_peer_);
    loopback_peer_.reset();
  }
  internal_peer.reset();  // closes its connection
  if (channel) {
    channel->UnregisterObserver();
    channel->Close();
    channel.reset();
  }
  if (pc) {
    pc->Close();
    pc.reset();
  }
  if (signaling_thread) {
    // Nothing the supporter held stays down in the person's desktop. The
    // injector is bound to this thread, so it goes there too.
    signaling_thread->Invoke([this] {
      ReleaseHeldInput();
      injector_.reset();
      screen_.reset();
      desktop_failed_ = false;
    });
  }
  streams.clear();
  factory.reset();
  signaling_thread.reset();
  network_thread.reset();
  engine_signaling_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    loopback = false;
  }
  access_granted = false;
}

// ---- relayed texts ------------------------------------------------------------

void Conductor::HandleSignalingMessage(const std::string& message) {
  DH_CHECK(control_->IsCurrent());
  if (!access_granted) return;
  if (!CurrentPeerConnection(nullptr) && !StartPeerConnection()) {
    DH_LOG(ERROR) << "Failed to initialize our PeerConnection instance";
    client->Disconnect();
    return;
  }

  Json::Value json;
  if (!ParseSupporterJson(message, &json, /*collect_comments=*/false)) {
    DH_LOG(WARNING) << "Received unknown message. " << message;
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
  if (type == "offer-loopback") {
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
  DH_LOG(INFO) << " Received session description :" << message;
  const bool offer = desc->type() == SessionDescriptionInterface::kOffer;
  auto pc = CurrentPeerConnection(nullptr);
  pc->SetRemoteDescription(DummySetSessionDescriptionObserver::Create(), desc.release());
  if (offer) {
    pc->CreateAnswer(AsCreateObserver(), nullptr);
    pc->CreateOffer(AsCreateObserver(), nullptr);
    HandlePeerConnected();
  }
}

void Conductor::HandleCandidate(const Json::Value& json, const std::string& message) {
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
  DH_LOG(INFO) << " Received candidate :" << message;
}

void Conductor::StartLoopback() {
  DH_CHECK(control_->IsCurrent());
  std::vector<std::shared_ptr<rtcengine::MediaStreamInterface>> kept;
  {
    std::lock_guard lock(mutex_);
    loopback = true;
  }
  if (auto pc = CurrentPeerConnection(nullptr)) kept = pc->local_streams();
  std::shared_ptr<PeerConnectionInterface> released;
  {
    std::lock_guard lock(mutex_);
    released = std::move(peer_connection);
    peer_connection.reset();
  }
  released.reset();
  // The new connection's candidates wait for its offer again.
  signaling_thread->Invoke([this] {
    local_description_sent_ = false;
    held_loopback_candidates_.clear();
  });
  if (MakePeerConnection(false)) {
    auto pc = CurrentPeerConnection(nullptr);
    for (const auto& stream : kept) pc->AddStream(stream);
    MakeLoopbackPeer();
    pc->CreateOffer(AsCreateObserver(), nullptr);
  }
  if (!CurrentPeerConnection(nullptr)) {
    DH_LOG(ERROR) << "Failed to initialize our PeerConnection instance";
    TearDownPeerConnection();
    client->Disconnect();
  }
}

void Conductor::MakeLoopbackPeer() {
  DH_CHECK(control_->IsCurrent());
  PeerConnectionInterface::RTCConfiguration configuration;
  configuration.servers.push_back(ice_server);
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
      LoopbackPeer::Create(factory.get(), configuration, std::move(to_host));
  if (!made) DH_LOG(ERROR) << "Cannot make the loopback peer";
  std::shared_ptr<LoopbackPeer> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(loopback_peer_, std::move(made));
  }
}

// ---- engine reports (engine signaling thread) ----------------------------------

void Conductor::OnSignalingChange(PeerConnectionInterface::SignalingState) {}

void Conductor::OnAddStream(std::shared_ptr<rtcengine::MediaStreamInterface> stream) {
  DH_LOG(INFO) << "Conductor::OnAddStream " << (stream ? stream->id() : std::string());
}

void Conductor::OnRemoveStream(std::shared_ptr<rtcengine::MediaStreamInterface> stream) {
  DH_LOG(INFO) << "Conductor::OnRemoveStream " << (stream ? stream->id() : std::string());
}

void Conductor::OnDataChannel(std::shared_ptr<DataChannelInterface> channel) {
  DH_CHECK(OnEngineSignalingThread());
  if (!channel || !CurrentPeerConnection(nullptr)) return;  // the session is going
  channel->RegisterObserver(this);
  std::shared_ptr<DataChannelInterface> previous;
  {
    std::lock_guard lock(mutex_);
    if (!peer_connection) return;
    // A channel held before is released without unregistering: its
    // messages are still ours.
    previous = std::exchange(data_channel, std::move(channel));
    open_reports_sent_ = false;
  }
}

void Conductor::OnRenegotiationNeeded() {}
void Conductor::OnIceConnectionChange(PeerConnectionInterface::IceConnectionState) {}
void Conductor::OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) {}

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
  client->SendSignalingMessage(text);
}

void Conductor::OnSessionFailed(const std::string& reason) {
  DH_CHECK(OnEngineSignalingThread());
  DH_LOG(ERROR) << "Conductor: the media session failed: " << reason;
  PeerConnectionInterface* failed = CurrentPeerConnection(nullptr).get();
  if (!failed) return;
  // Teardown joins the engine's threads: it runs on the control sequence.
  Post([this, failed] {
    if (CurrentPeerConnection(nullptr).get() != failed) return;  // already gone
    client->SendBye();
    HandlePeerDisconnected();
  });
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
  client->SendSignalingMessage(Write(json));
  if (!local_description_sent_) {
    local_description_sent_ = true;
    for (const std::string& text : held_candidates_) client->SendSignalingMessage(text);
    held_candidates_.clear();
  }
}

void Conductor::OnFailure(const std::string& error) { DH_LOG(ERROR) << error; }

// ---- the data channel (engine signaling thread) --------------------------------------

bool Conductor::EnsureDesktop() {
  DH_CHECK(OnEngineSignalingThread());
  if (injector_) return true;
  if (desktop_failed_ || !CurrentPeerConnection(nullptr)) return false;
  std::string error;
  injector_ = desktop::InputInjector::Create({}, &error);
  if (injector_) screen_ = desktop::PrimaryScreen::Create({}, &error);
  if (!injector_ || !screen_) {
    DH_LOG(ERROR) << "No input to the desktop in this session: " << error;
    injector_.reset();
    screen_.reset();
    desktop_failed_ = true;
    return false;
  }
  return true;
}

void Conductor::ReleaseHeldInput() {
  DH_CHECK(OnEngineSignalingThread());
  if (injector_) injector_->ReleaseAll();
}

void Conductor::SendKeyboardLayout(const std::shared_ptr<DataChannelInterface>& channel) {
  if (!ChannelHeld(channel)) return;
  const uint16_t language = EnsureDesktop() ? injector_->GetKeyboardLanguageId() : 0;
  SendReport(channel, KeyboardLayoutReport(desktop::KeyboardLayoutName(language)));
}

bool Conductor::SendResolution(const std::shared_ptr<DataChannelInterface>& channel) {
  if (!ChannelHeld(channel)) return false;
  const desktop::Size size = EnsureDesktop() ? screen_->GetSize() : desktop::Size{};
  return SendReport(channel, ResolutionReport(size.width, size.height));
}

void Conductor::OnStateChange() {
  DH_CHECK(OnEngineSignalingThread());
  // Called with the channel's own lock held: only Send may be used on it here.
  auto channel = CurrentDataChannel();
  SendKeyboardLayout(channel);
  if (SendResolution(channel)) {
    // The channel is open (it took the report): cursor shapes may follow.
    std::lock_guard lock(mutex_);
    if (data_channel == channel) open_reports_sent_ = true;
  }
  // Once the channel in use is no longer open the supporter cannot send the
  // releases of what it holds down: release it all here. The state is read
  // after this call has returned and the channel's lock is free.
  rtcengine::Thread* current = rtcengine::Thread::Current();
  current->Post([this] {
    if (!OnEngineSignalingThread()) return;
    auto in_use = CurrentDataChannel();
    if (!in_use || in_use->state() != DataChannelInterface::kOpen) ReleaseHeldInput();
  });
}

void Conductor::OnMessage(const rtcengine::DataBuffer& buffer) {
  DH_CHECK(OnEngineSignalingThread());
  // The flag is read once per message: a message under way when input is
  // withdrawn is still injected, and the release that follows the withdrawal
  // runs after it on this thread.
  const bool allowed = remote_input_allowed;
  if (HandleControlMessage(buffer.data, allowed,
                           allowed && EnsureDesktop() ? injector_.get() : nullptr))
    input_activity_->Note();
}

// ---- signaling reports ----------------------------------------------------------

void Conductor::OnSignedIn(std::string room_id) {
  Post([this, room_id = std::move(room_id)] {
    DH_LOG(INFO) << "Conductor::OnSignedIn";
    RunPageScript(PageCall("onSignedIn", room_id));
  });
}

void Conductor::OnConnecting() {
  Post([this] {
    DH_LOG(INFO) << "Conductor::OnConnecting";
    TearDownPeerConnection();
    RunPageScript(PageCall("onConnecting"));
  });
}

void Conductor::OnDisconnected() {
  Post([this] {
    DH_LOG(INFO) << "Conductor::OnDisconnected";
    TearDownPeerConnection();
    RunPageScript(PageCall("onDisconnected"));
  });
}

void Conductor::OnConnectFailed() { OnDisconnected(); }

void Conductor::OnPeerConnected() {
  Post([this] { HandlePeerConnected(); });
}

void Conductor::HandlePeerConnected() {
  DH_LOG(INFO) << "Conductor::OnPeerConnected";
  RunPageScript(PageCall("onPeerConnected"));
}

void Conductor::OnPeerDisconnected() {
  Post([this] { HandlePeerDisconnected(); });
}

void Conductor::HandlePeerDisconnected() {
  DH_CHECK(control_->IsCurrent());
  DH_LOG(INFO) << "Conductor::OnPeerDisconnected";
  DH_LOG(INFO) << "Our peer disconnected";
  TearDownPeerConnection();
  RunPageScript(PageCall("onPeerDisconnected"));
}

void Conductor::OnSignalingMessage(const std::string& message) {
  Post([this, message] { HandleSignalingMessage(message); });
}

void Conductor::OnAccessRequested(const std::string& requester) {
  Post([this, requester] { HandleAccessRequested(requester); });
}

void Conductor::HandleAccessRequested(const std::string& requester) {
  std::string script = PageCall("onAccessRequested", requester);
  RaiseWindow();
  RunPageScript(script);
  PrepareScreenVideo();
}

// The person takes a moment to read the request: the screen's capture and
// encoder are set up meanwhile, so that the first picture follows the grant
// sooner. A running session has its own.
void Conductor::PrepareScreenVideo() {
  DH_CHECK(control_->IsCurrent());
  if (CurrentPeerConnection(nullptr)) return;
  if (!prepared_capturer_) {
    prepared_capturer_ = std::make_unique<ScreenCapturer>();
    prepared_capturer_->Prepare();
  }
  if (int width = 0, height = 0; prepared_capturer_->GetFrameSizeHint(&width, &height))
    rtcengine::PrepareScreenVideo(width, height);
}

void Conductor::DropPreparedScreenVideo() {
  DH_CHECK(control_->IsCurrent());
  prepared_capturer_.reset();
  rtcengine::DropPreparedScreenVideo();
}

void Conductor::OnIceServer(rtcengine::IceServer server) {
  Post([this, server = std::move(server)] { ice_server = server; });
}

// ---- capture source --------------------------------------------------------------

void Conductor::OnMouseCursor(std::unique_ptr<MouseCursor> cursor) {
  // Our own reference: teardown may release the member meanwhile, and a
  // closed channel refuses the send.
  std::shared_ptr<DataChannelInterface> channel;
  bool open_reports_sent = false;
  {
    std::lock_guard lock(mutex_);
    channel = data_channel;
    open_reports_sent = open_reports_sent_;
  }
  if (!ChannelHeld(channel) || !cursor) return;
  // The channel opens on the engine's network thread before its signaling
  // thread sends the open reports: a shape sent in between would overtake
  // the keyboard layout. It is dropped, as a send before the open is.
  if (!open_reports_sent) return;
  SendReport(channel, MouseCursorReport(*cursor));
}

// ---- UI operations -----------------------------------------------------------------

void Conductor::StartSignaling(const std::string& server, int port) {
  DH_CHECK_THREAD(ui_thread_);
  Post([this, server, port] {
    if (client->IsConnected()) return;
    client->Connect(server, port, LocalPeerName());
  });
}

void Conductor::GrantAccess() {
  DH_CHECK_THREAD(ui_thread_);
  Post([this] {
    access_granted = true;
    client->SendGrantAccess();
  });
}

void Conductor::DenyAccess() {
  DH_CHECK_THREAD(ui_thread_);
  // The grant stays: refusing a second requester does not cut off the one
  // granted before, nor drops what was prepared for its session.
  Post([this] {
    client->SendDenyAccess();
    if (!access_granted) DropPreparedScreenVideo();
  });
}

void Conductor::RefreshId() {
  DH_CHECK_THREAD(ui_thread_);
  Post([this] { client->CreateRoom(); });
}

void Conductor::DisconnectPeer() {
  DH_CHECK_THREAD(ui_thread_);
  control_->Invoke([this] {
    if (!CurrentPeerConnection(nullptr)) return;
    client->SendBye();
    HandlePeerDisconnected();
  });
}

void Conductor::ShareMouse() {
  DH_CHECK_THREAD(ui_thread_);
  remote_input_allowed = true;
}

void Conductor::WithdrawMouse() {
  DH_CHECK_THREAD(ui_thread_);
  remote_input_allowed = false;
  // What the supporter holds down is let go: the releases it may send are
  // no longer injected.
  Post([this] {
    if (signaling_thread) signaling_thread->Post([this] { ReleaseHeldInput(); });
  });
}

// ---- the page ----------------------------------------------------------------------

void Conductor::RunPageScript(const std::string& script) {
  runtime::RefPtr<runtime::Frame> frame = browser ? browser->GetMainFrame() : nullptr;
  if (!frame) return;  // the browser has closed
  frame->ExecuteJavaScript(script, frame->GetURL(), 0);
}

void Conductor::RaiseWindow() {
  if (!browser) return;
  runtime::RefPtr<runtime::BrowserHost> host = browser->GetHost();
  if (!host) return;
  host->RestoreAndRaiseWindow();
}

}  // namespace deskhelp
