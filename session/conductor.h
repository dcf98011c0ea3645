// The hub of the host: reports of the signaling client, the peer connection
// to the supporter with its threads and screen stream, the supporter's data
// channel, the person's commands from the UI, and the page calls that tell
// the UI what happens.
//
// Threads and guarding
// --------------------
// Every operation that builds, changes or tears down the session runs on one
// thread of the Conductor's own, the control sequence ("conductor"): the
// signaling client's reports (network thread, or the caller of Connect) and
// the UI operations (UI thread) only post a task there. So these operations
// never race each other, engine calls that wait on the engine's signaling
// thread are made with no lock held, and teardown never runs on an engine
// thread. Page calls are made from the control sequence, in order.
//
//   control sequence only:   access_granted, factory, streams,
//                            signaling_thread, network_thread, ice_server,
//                            prepared_capturer_
//   engine signaling thread only (reset before its threads start):
//                            held_candidates_, held_loopback_candidates_,
//                            local_description_sent_
//   engine signaling thread only (made there while a session runs, released
//   there by teardown before the thread goes):
//                            injector_, screen_, desktop_failed_
//   under mutex_ (short, never across an engine or client call):
//                            peer_connection, data_channel, loopback,
//                            loopback_peer_, open_reports_sent_
//                            written by the control sequence (and
//                            data_channel by OnDataChannel), read by the
//                            engine's signaling thread and the capture thread
//   atomic:                  remote_input_allowed (UI writes, engine reads)
//   constant:                client, browser
//
// The engine is handed non-owning pointers to the Conductor: teardown closes
// the peer connection and joins the engine's threads before the Conductor
// can go, and the destructor tears down what is left. The Conductor is
// released on the UI thread (or a test's), never on a thread it owns.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_check.h"
#include "capture/cursor_observer.h"
#include "capture/input_activity.h"
#include "desktop/input_injector.h"
#include "desktop/screen_size.h"
#include "rtc/peer_connection_interface.h"
#include "rtc/thread.h"
#include "runtime/browser.h"
#include "session/loopback_peer.h"
#include "signaling/peer_connection_client.h"

namespace deskhelp {

class ScreenCapturer;

// The constraints of one peer connection, made afresh for each.
class PeerConnectionConstraints : public rtcengine::MediaConstraintsInterface {
 public:
  ~PeerConnectionConstraints() override = default;
  const Constraints& GetMandatory() const override { return mandatory; }
  const Constraints& GetOptional() const override { return optional; }

  void AddOptional(const std::string& key, const std::string& value);
  // Replaces an earlier mandatory entry of the same key.
  void SetMandatory(const std::string& key, bool value);

 private:
  Constraints mandatory;
  Constraints optional;
};

// Hears how setting a description went; a failed set is only logged.
class DummySetSessionDescriptionObserver : public rtcengine::SetSessionDescriptionObserver {
 public:
  static std::shared_ptr<DummySetSessionDescriptionObserver> Create();
  void OnSuccess() override;
  void OnFailure(const std::string& error) override;
};

class Conductor : public rtcengine::PeerConnectionObserver,
                  public rtcengine::CreateSessionDescriptionObserver,
                  public rtcengine::DataChannelObserver,
                  public SignalingObserver,
                  public CursorObserver {
 public:
  // UI thread. Registers with `client`, which must outlive the Conductor.
  static std::shared_ptr<Conductor> Create(PeerConnectionClient* client,
                                           runtime::RefPtr<runtime::Browser> browser);
  // UI thread (never a thread of the Conductor's). Unregisters from the
  // client first, then tears down what is left.
  ~Conductor() override;

  // ---- UI operations (UI thread; carried out on the control sequence) ----
  void StartSignaling(const std::string& server, int port);
  void GrantAccess();
  void DenyAccess();
  void RefreshId();
  // Waits until the supporter has been told and the session torn down, so
  // that the last window's close can rely on it.
  void DisconnectPeer();
  void ShareMouse();
  void WithdrawMouse();

  // Any thread; does not wait for the script to run.
  void RunPageScript(const std::string& script);

  // Waits until every task posted to the control sequence before the call
  // has run (tests, and callers that need a settled state). Not on the
  // control sequence.
  void Flush();

  // A snapshot for tests and diagnostics; any thread.
  struct State {
    bool access_granted = false;
    bool remote_input_allowed = true;
    bool loopback = false;
    bool peer_connection = false;
    bool data_channel = false;
    bool threads = false;
    size_t streams = 0;
    int loopback_frames = 0;  // frames the internal loopback peer decoded
  };
  State GetState();

  // ---- rtcengine::PeerConnectionObserver (engine signaling thread) ----
  void OnSignalingChange(rtcengine::PeerConnectionInterface::SignalingState new_state) override;
  void OnAddStream(std::shared_ptr<rtcengine::MediaStreamInterface> stream) override;
  void OnRemoveStream(std::shared_ptr<rtcengine::MediaStreamInterface> stream) override;
  void OnDataChannel(std::shared_ptr<rtcengine::DataChannelInterface> channel) override;
  void OnRenegotiationNeeded() override;
  void OnIceConnectionChange(rtcengine::PeerConnectionInterface::IceConnectionState) override;
  void OnIceGatheringChange(rtcengine::PeerConnectionInterface::IceGatheringState) override;
  void OnIceCandidate(const rtcengine::IceCandidateInterface* candidate) override;
  void OnSessionFailed(const std::string& reason) override;

  // ---- rtcengine::CreateSessionDescriptionObserver (engine signaling thread) ----
  void OnSuccess(rtcengine::SessionDescriptionInterface* desc) override;
  void OnFailure(const std::string& error) override;

  // ---- rtcengine::DataChannelObserver (engine signaling thread) ----
  void OnStateChange() override;
  void OnMessage(const rtcengine::DataBuffer& buffer) override;

  // ---- SignalingObserver (network thread; posted to the control sequence) ----
  void OnSignedIn(std::string room_id) override;
  void OnConnecting() override;
  void OnDisconnected() override;
  void OnPeerConnected() override;
  void OnPeerDisconnected() override;
  void OnSignalingMessage(const std::string& message) override;
  void OnConnectFailed() override;
  void OnAccessRequested(const std::string& requester) override;
  void OnIceServer(rtcengine::IceServer server) override;

  // ---- CursorObserver (capture thread) ----
  void OnMouseCursor(std::unique_ptr<MouseCursor> cursor) override;

 private:
  Conductor(PeerConnectionClient* client, runtime::RefPtr<runtime::Browser> browser);

  // Control sequence.
  void Post(std::function<void()> task);
  bool StartPeerConnection();
  bool MakePeerConnection(bool dtls);
  void AttachScreenStream();
  void TearDownPeerConnection();
  void HandleSignalingMessage(const std::string& message);
  void HandleDescription(const std::string& type, const Json::Value& json,
                         const std::string& message);
  void HandleCandidate(const Json::Value& json, const std::string& message);
  void StartLoopback();
  void MakeLoopbackPeer();
  void HandlePeerConnected();
  void HandlePeerDisconnected();
  void HandleAccessRequested(const std::string& requester);
  void PrepareScreenVideo();
  void DropPreparedScreenVideo();
  void RaiseWindow();

  // Engine signaling thread.
  // The injector and screen of this session, made on first use; false (and
  // both null) when the display cannot be reached or the session is going.
  bool EnsureDesktop();
  void ReleaseHeldInput();
  void SendKeyboardLayout(const std::shared_ptr<rtcengine::DataChannelInterface>& channel);
  // True when the channel took the report.
  bool SendResolution(const std::shared_ptr<rtcengine::DataChannelInterface>& channel);
  void SendCandidate(const rtcengine::IceCandidateInterface* candidate);
  std::shared_ptr<rtcengine::CreateSessionDescriptionObserver> AsCreateObserver();

  bool OnEngineSignalingThread() const;

  // Any thread.
  std::shared_ptr<rtcengine::PeerConnectionInterface> CurrentPeerConnection(bool* loopback);
  std::shared_ptr<LoopbackPeer> CurrentLoopbackPeer();
  std::shared_ptr<rtcengine::DataChannelInterface> CurrentDataChannel();

  bool loopback = false;  // under mutex_
  std::atomic<bool> remote_input_allowed{true};
  bool access_granted = false;  // control sequence
  // Made while an access request is read, for the session it may start.
  std::unique_ptr<ScreenCapturer> prepared_capturer_;
  std::shared_ptr<rtcengine::PeerConnectionInterface> peer_connection;  // under mutex_
  std::shared_ptr<rtcengine::DataChannelInterface> data_channel;        // under mutex_
  // The keyboard layout and resolution went out on data_channel once it was
  // open; cursor shapes wait for them so that the layout comes first.
  bool open_reports_sent_ = false;                                     // under mutex_
  std::shared_ptr<rtcengine::PeerConnectionFactoryInterface> factory;  // control sequence
  PeerConnectionClient* const client;
  std::map<std::string, std::shared_ptr<rtcengine::MediaStreamInterface>> streams;
  std::unique_ptr<rtcengine::Thread> signaling_thread;
  std::unique_ptr<rtcengine::Thread> network_thread;
  const runtime::RefPtr<runtime::Browser> browser;
  rtcengine::PeerConnectionInterface::IceServer ice_server;

  // The host's candidates wait until its first description has gone out:
  // the engine can report a candidate before the description it belongs to.
  std::vector<std::string> held_candidates_;
  std::vector<std::unique_ptr<rtcengine::IceCandidateInterface>> held_loopback_candidates_;
  bool local_description_sent_ = false;

  // The supporter's input goes through this session's injector; it is bound
  // to the engine signaling thread that first used it and released there.
  std::unique_ptr<desktop::InputInjector> injector_;
  std::unique_ptr<desktop::PrimaryScreen> screen_;
  bool desktop_failed_ = false;  // tried once this session; not again
  // Noted for each injected event, read by the session's screen capturer.
  const std::shared_ptr<InputActivity> input_activity_ = std::make_shared<InputActivity>();

  // The internal peer that answers the host's offer in loopback mode; made
  // and released on the control sequence.
  std::shared_ptr<LoopbackPeer> loopback_peer_;  // under mutex_

  // The engine signaling thread of the current session, for thread checks.
  std::atomic<rtcengine::Thread*> engine_signaling_{nullptr};

  std::mutex mutex_;
  ThreadChecker ui_thread_;
  std::unique_ptr<rtcengine::Thread> control_;
};

}  // namespace deskhelp
