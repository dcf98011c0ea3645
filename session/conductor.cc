#include "session/conductor.h"

#include <utility>

#include "base/logging.h"
#include "capture/desktopcapturer.h"
#include "session/page_script.h"

namespace deskhelp {

using rtcengine::DataChannelInterface;
using rtcengine::MediaConstraintsInterface;
using rtcengine::PeerConnectionInterface;

namespace {

// AttachScreenStream looks for this label among streams, which is keyed by stream id, so the id
// has to equal the label.
constexpr char kStreamLabel[] = "stream_label";
constexpr char kVideoLabel[] = "video_label";

}  // namespace

// ---- construction and destruction --------------------------------------------

std::shared_ptr<Conductor> Conductor::Create(PeerConnectionClient* client,
                                             std::shared_ptr<Page> browser) {
  return std::shared_ptr<Conductor>(new Conductor(client, std::move(browser)));
}

Conductor::Conductor(PeerConnectionClient* client, std::shared_ptr<Page> browser)
    : client_(client), browser_(std::move(browser)) {
  control_ = std::make_unique<rtcengine::Thread>("conductor");
  control_->Start();
  grant_lapse_ = std::make_unique<GrantLapse>(control_->context());
  client_->RegisterObserver(this);
}

Conductor::~Conductor() {
  DH_CHECK(!control_->IsCurrent());
  // The client lives on and still reports while its connection closes; once
  // this returns no report reaches us.
  client_->RegisterObserver(nullptr);
  control_->Invoke([this] {
    RecordSessionEnd(SessionEnd::kHostClosed);
    TearDownPeerConnection();
    grant_lapse_.reset();
    if (indicator_) indicator_->Hide();
  });
  control_->Stop();
}

void Conductor::Post(std::function<void()> task) { control_->Post(std::move(task)); }

void Conductor::Flush() {
  DH_CHECK(!control_->IsCurrent());
  // Waits for an empty task, by which time the tasks queued ahead of it have run.
  control_->Invoke([] {});
}

Conductor::State Conductor::GetState() {
  State state;
  auto read = [&] {
    state.access_granted = access_granted_;
    state.threads = signaling_thread_ || network_thread_;
    state.streams = streams_.size();
    std::lock_guard lock(mutex_);
    state.loopback = loopback_;
    state.peer_connection = peer_connection_ != nullptr;
    state.data_channel = remote_control_.HasChannel();
    state.loopback_frames = loopback_peer_ ? loopback_peer_->frames() : 0;
  };
  if (control_->IsCurrent())
    read();
  else
    control_->Invoke(read);
  state.remote_input_allowed = remote_control_.input_allowed();
  return state;
}

bool Conductor::OnEngineSignalingThread() const {
  rtcengine::Thread* current = rtcengine::Thread::Current();
  // A foreign thread has no current Thread. Without the null test it would match engine_signaling_
  // while no session runs, as both are null then.
  return current && current == engine_signaling_.load();
}

std::shared_ptr<PeerConnectionInterface> Conductor::CurrentPeerConnection(bool* is_loopback) {
  std::lock_guard lock(mutex_);
  if (is_loopback) *is_loopback = loopback_;
  return peer_connection_;
}

std::shared_ptr<LoopbackPeer> Conductor::CurrentLoopbackPeer() {
  std::lock_guard lock(mutex_);
  return loopback_peer_;
}

// ---- peer connection ----------------------------------------------------------

bool Conductor::StartPeerConnection() {
  DH_CHECK(control_->IsCurrent());
  held_candidates_.clear();
  held_loopback_candidates_.clear();
  local_description_sent_ = false;

  network_thread_ = std::make_unique<rtcengine::Thread>("rtc-network");
  network_thread_->Start();
  signaling_thread_ = std::make_unique<rtcengine::Thread>("rtc-signaling");
  signaling_thread_->Start();
  engine_signaling_ = signaling_thread_.get();
  // Before the engine can call it there.
  signaling_thread_->Invoke([this] { remote_control_.BeginSession(); });

  factory_ = rtcengine::CreatePeerConnectionFactory(network_thread_.get(), network_thread_.get(),
                                                    signaling_thread_.get());
  if (!factory_) {
    TearDownPeerConnection();
    return false;
  }
  if (!MakePeerConnection()) {
    TearDownPeerConnection();
    return false;
  }
  AttachScreenStream();
  return CurrentPeerConnection(nullptr) != nullptr;
}

bool Conductor::MakePeerConnection() {
  DH_CHECK(control_->IsCurrent());
  PeerConnectionInterface::RTCConfiguration configuration;
  // A server that sent no usable entry leaves host candidates only.
  if (!ice_server_.urls.empty()) configuration.servers.push_back(ice_server_);
  {
    // Loopback talks to a peer inside this process: 127.0.0.1 is enough and
    // is there on every machine.
    std::lock_guard lock(mutex_);
    if (loopback_) configuration.loopback_candidates = true;
  }

  PeerConnectionConstraints constraints;
  constraints.SetMandatory(MediaConstraintsInterface::kOfferToReceiveVideo, false);

  auto made = factory_->CreatePeerConnection(configuration, &constraints, this);
  std::shared_ptr<PeerConnectionInterface> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(peer_connection_, made);
  }
  previous.reset();  // outside the lock: it stops its media
  return made != nullptr;
}

void Conductor::AttachScreenStream() {
  DH_CHECK(control_->IsCurrent());
  if (streams_.count(kStreamLabel)) return;
  auto stream = factory_->CreateLocalMediaStream(kStreamLabel);
  std::unique_ptr<ScreenCapturer> capturer = std::move(prepared_capturer_);
  if (!capturer) capturer = std::make_unique<ScreenCapturer>();
  capturer->SetCursorObserver(&remote_control_);
  capturer->SetInputActivity(remote_control_.input_activity());
  auto source = factory_->CreateVideoSource(std::move(capturer), nullptr);
  auto track = factory_->CreateVideoTrack(kVideoLabel, source);
  stream->AddTrack(track);
  auto pc = CurrentPeerConnection(nullptr);
  if (!pc->AddStream(stream)) DH_LOG(ERROR) << "Adding stream to PeerConnection failed";
  streams_.emplace(stream->id(), stream);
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
    channel = remote_control_.TakeChannel();
    pc = std::move(peer_connection_);
    peer_connection_.reset();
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
  if (signaling_thread_) {
    // Nothing the supporter held stays down in the person's desktop. The
    // injector is bound to this thread, so it goes there too.
    signaling_thread_->Invoke([this] { remote_control_.EndSession(); });
  }
  streams_.clear();
  factory_.reset();
  signaling_thread_.reset();
  network_thread_.reset();
  engine_signaling_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    loopback_ = false;
  }
  access_granted_ = false;
  if (grant_lapse_) grant_lapse_->Stop();
  // The code named this connection only.
  if (window_.VerificationCode("")) RunPageScript(PageCall("onVerificationCode", ""));
}

// ---- engine reports (engine signaling thread) ----------------------------------

void Conductor::OnSignalingChange(PeerConnectionInterface::SignalingState) {
  DH_CHECK(OnEngineSignalingThread());
}

void Conductor::OnAddStream(std::shared_ptr<rtcengine::MediaStreamInterface> stream) {
  DH_CHECK(OnEngineSignalingThread());
  DH_LOG(INFO) << "Conductor::OnAddStream " << (stream ? stream->id() : std::string());
}

void Conductor::OnRemoveStream(std::shared_ptr<rtcengine::MediaStreamInterface> stream) {
  DH_CHECK(OnEngineSignalingThread());
  DH_LOG(INFO) << "Conductor::OnRemoveStream " << (stream ? stream->id() : std::string());
}

void Conductor::OnDataChannel(std::shared_ptr<DataChannelInterface> channel) {
  DH_CHECK(OnEngineSignalingThread());
  if (!channel || !CurrentPeerConnection(nullptr)) return;  // the session is going
  // Outside the lock: messages that came first are delivered from here.
  channel->RegisterObserver(&remote_control_);
  std::shared_ptr<DataChannelInterface> previous;
  {
    std::lock_guard lock(mutex_);
    if (!peer_connection_) return;
    previous = remote_control_.SetChannel(std::move(channel));
  }
}

void Conductor::OnRenegotiationNeeded() { DH_CHECK(OnEngineSignalingThread()); }
void Conductor::OnIceConnectionChange(PeerConnectionInterface::IceConnectionState) {
  DH_CHECK(OnEngineSignalingThread());
}
void Conductor::OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) {
  DH_CHECK(OnEngineSignalingThread());
}

void Conductor::OnSessionFailed(const std::string& reason) {
  DH_CHECK(OnEngineSignalingThread());
  DH_LOG(ERROR) << "Conductor: the media session failed: " << reason;
  PeerConnectionInterface* failed = CurrentPeerConnection(nullptr).get();
  if (!failed) return;
  // Teardown joins the engine's threads: it runs on the control sequence.
  Post([this, failed] {
    if (CurrentPeerConnection(nullptr).get() != failed) return;  // already gone
    client_->SendBye();
    HandlePeerDisconnected(SessionEnd::kConnectionFailed);
  });
}

void Conductor::OnVerificationCode(const std::string& code) {
  DH_CHECK(OnEngineSignalingThread());
  PeerConnectionInterface* verified = CurrentPeerConnection(nullptr).get();
  if (!verified) return;
  Post([this, verified, code] {
    if (CurrentPeerConnection(nullptr).get() != verified) return;  // already gone
    window_.VerificationCode(code);
    RunPageScript(PageCall("onVerificationCode", code));
  });
}

// ---- signaling reports ----------------------------------------------------------

// OnSignedIn, OnConnecting, OnDisconnected, OnConnectFailed and
// OnServerProblem: server_connection.cc.

void Conductor::OnPeerConnected() {
  Post([this] { HandlePeerConnected(); });
}

void Conductor::HandlePeerConnected() {
  DH_CHECK(control_->IsCurrent());
  DH_LOG(INFO) << "Conductor::OnPeerConnected";
  window_.SessionStarted();
  recorder_.Started(remote_control_.input_allowed());
  RunPageScript(PageCall("onPeerConnected"));
}

void Conductor::OnPeerDisconnected() {
  Post([this] { HandlePeerDisconnected(); });
}

void Conductor::HandlePeerDisconnected(SessionEnd how) {
  DH_CHECK(control_->IsCurrent());
  DH_LOG(INFO) << "Conductor::OnPeerDisconnected";
  DH_LOG(INFO) << "Our peer disconnected";
  TearDownPeerConnection();
  window_.SessionEnded();
  RunPageScript(PageCall("onPeerDisconnected"));
  RecordSessionEnd(how);
}

void Conductor::OnSignalingMessage(const std::string& message) {
  Post([this, message] { HandleSignalingMessage(message); });
}

void Conductor::OnAccessRequested(const std::string& requester) {
  Post([this, requester] { HandleAccessRequested(requester); });
}

void Conductor::HandleAccessRequested(const std::string& requester) {
  DH_CHECK(control_->IsCurrent());
  std::string script = PageCall("onAccessRequested", requester);
  window_.RequestShown(requester);
  recorder_.Requested(requester);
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
  // A second request before the decision reuses the capturer made for the first.
  if (!prepared_capturer_) {
    prepared_capturer_ = std::make_unique<ScreenCapturer>();
    prepared_capturer_->Prepare();
  }
  // Without a size hint the encoder is not prepared; the capturer is kept all the same.
  if (int width = 0, height = 0; prepared_capturer_->GetFrameSizeHint(&width, &height))
    rtcengine::PrepareScreenVideo(width, height);
}

void Conductor::DropPreparedScreenVideo() {
  DH_CHECK(control_->IsCurrent());
  prepared_capturer_.reset();
  rtcengine::DropPreparedScreenVideo();
}

void Conductor::OnIceServer(rtcengine::IceServer server) {
  Post([this, server = std::move(server)] { ice_server_ = server; });
}

// ---- UI operations -----------------------------------------------------------------

void Conductor::StartSignaling(const std::string& server, int port) {
  DH_CHECK_THREAD(ui_thread_);
  Post([this, server, port] {
    // Every page load ends here; a client already started (also one waiting
    // to try again) goes on as it is.
    if (client_->IsConnected() || client_->Started()) return;
    client_->Connect(server, port, LocalPeerName());
  });
}

void Conductor::ShowNoServer(const std::string& message) {
  DH_CHECK_THREAD(ui_thread_);
  Post([this, message] { RunPageScript(PageCall("onNoServer", message)); });
}

void Conductor::GrantAccess() {
  DH_CHECK_THREAD(ui_thread_);
  Post([this] {
    access_granted_ = true;
    window_.Granted();
    recorder_.Granted();
    client_->SendGrantAccess();
    // The server's record of the session starts with the switch as it is.
    client_->SendControlState(remote_control_.input_allowed());
    StartGrantLapse();
  });
}

void Conductor::DenyAccess() {
  DH_CHECK_THREAD(ui_thread_);
  // The grant stays: refusing a second requester does not cut off the one
  // granted before, nor drops what was prepared for its session.
  Post([this] {
    client_->SendDenyAccess();
    window_.RequestEnded();
    if (!access_granted_) DropPreparedScreenVideo();
  });
}

void Conductor::RefreshId() {
  DH_CHECK_THREAD(ui_thread_);
  Post([this] { client_->CreateRoom(); });
}

void Conductor::DisconnectPeer() {
  DH_CHECK_THREAD(ui_thread_);
  control_->Invoke([this] {
    if (!CurrentPeerConnection(nullptr)) {
      if (access_granted_) RevokeGrant();
      return;
    }
    client_->SendBye();
    HandlePeerDisconnected(SessionEnd::kPerson);
  });
}

void Conductor::ShareMouse() {
  DH_CHECK_THREAD(ui_thread_);
  remote_control_.SetInputAllowed(true);
  TellControlState();
}

void Conductor::WithdrawMouse() {
  DH_CHECK_THREAD(ui_thread_);
  remote_control_.SetInputAllowed(false);
  // What the supporter holds down is let go: the releases it may send are
  // no longer injected.
  Post([this] {
    if (signaling_thread_) signaling_thread_->Post([this] { remote_control_.ReleaseHeldInput(); });
  });
  TellControlState();
}

void Conductor::TellControlState() {
  // On the session's engine thread, where the channel's open sends it too:
  // the report sent last reads the setting made last.
  Post([this] {
    if (signaling_thread_) signaling_thread_->Post([this] { remote_control_.SendControlState(); });
    // Read here, after the setting: the state told last is the one made last.
    const bool allowed = remote_control_.input_allowed();
    recorder_.ControlChanged(allowed);
    if (access_granted_) client_->SendControlState(allowed);
    UpdateIndicator();
  });
}

// ---- the page ----------------------------------------------------------------------

void Conductor::RunPageScript(const std::string& script) {
  if (browser_) browser_->RunScript(script);
}

void Conductor::RaiseWindow() {
  DH_CHECK(control_->IsCurrent());
  if (browser_) browser_->RestoreAndRaiseWindow();
}

}  // namespace deskhelp
