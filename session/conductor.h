// The hub of the host: reports of the signaling client (the server
// connection's in server_connection.cc), the peer connection
// to the supporter with its threads and screen stream, the exchange of
// descriptions and candidates (description_exchange.cc), the person's
// commands from the UI, and the page calls that tell the UI what happens.
// The supporter's data channel and what it does to the desktop are the
// RemoteControl's.
//
// Threads and guarding
// --------------------
// Every operation that builds, changes or tears down the session runs on one
// thread of the Conductor's own, the control sequence ("conductor"): the
// signaling client's reports (network thread, or the caller of Connect) and
// the UI operations (UI thread) only post a task there. So these operations
// never race each other, engine calls that wait on the engine's signaling
// thread are made with no lock held, and teardown never runs on an engine
// thread. Page calls are made from the control sequence, in order. Each
// function checks the thread it runs on, in every build.
//
//   control sequence only:   access_granted_, factory_, streams_,
//                            signaling_thread_, network_thread_, ice_server_,
//                            prepared_capturer_, window_, grant_lapse_,
//                            grant_lapse_after_, history_, recorder_, indicator_
//   engine signaling thread only (reset before its threads start):
//                            held_candidates_, held_loopback_candidates_,
//                            local_description_sent_
//   under mutex_ (short, never across an engine or client call):
//                            peer_connection_, loopback_, loopback_peer_
//                            written by the control sequence, read by the
//                            engine's signaling thread; the RemoteControl's
//                            channel is set and taken under it too (its own
//                            lock inside), so that no channel is taken on
//                            once the session is going
//   the RemoteControl's own: remote_control_ (engine signaling thread,
//                            bound at each session's start, and capture
//                            thread; see remote_control.h)
//   constant:                client_, browser_
//
// The engine is handed non-owning pointers to the Conductor and its
// RemoteControl: teardown closes the peer connection and joins the engine's
// threads before the Conductor can go, and the destructor tears down what is
// left. The Conductor is released on the UI thread (or a test's), never on a
// thread it owns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_check.h"
#include "rtc/peer_connection_interface.h"
#include "rtc/thread.h"
#include "session/description_exchange.h"
#include "session/grant_lapse.h"
#include "session/loopback_peer.h"
#include "session/page.h"
#include "session/remote_control.h"
#include "session/session_history.h"
#include "session/session_indicator.h"
#include "session/window_state.h"
#include "signaling/peer_connection_client.h"

namespace Json {
class Value;
}

namespace deskhelp {

class ScreenCapturer;

class Conductor : public rtcengine::PeerConnectionObserver,
                  public rtcengine::CreateSessionDescriptionObserver,
                  public SignalingObserver {
 public:
  // UI thread. Registers with `client`, which must outlive the Conductor.
  // `browser` is the UI page; null runs no page calls.
  static std::shared_ptr<Conductor> Create(PeerConnectionClient* client,
                                           std::shared_ptr<Page> browser);
  // UI thread (never a thread of the Conductor's). Unregisters from the
  // client first, then tears down what is left.
  ~Conductor() override;

  // ---- UI operations (UI thread; carried out on the control sequence) ----
  void StartSignaling(const std::string& server, int port);
  // No server is set: the page says so with `message` (where to set one),
  // and nothing connects.
  void ShowNoServer(const std::string& message);
  void GrantAccess();
  void DenyAccess();
  void RefreshId();
  // Waits until the supporter has been told and the session torn down, so
  // that the last window's close can rely on it. A grant not used yet is
  // revoked the same way.
  void DisconnectPeer();
  void ShareMouse();
  void WithdrawMouse();

  // The bar shown outside the window while a grant stands or a session
  // runs (session_indicator.cc); null shows none. UI thread.
  void SetSessionIndicator(std::shared_ptr<SessionIndicator> indicator);

  // Any thread; does not wait for the script to run.
  void RunPageScript(const std::string& script);

  // The page loaded again (UI thread): it is told everything it missed in
  // one call, onHostState, once there is anything to tell (consent.cc).
  void ShowStateOnPage();
  // How long a grant may stand before the supporter's offer arrives; any
  // thread, for grants made after it (GrantLapse::kDefault unless set).
  void SetGrantLapse(std::chrono::milliseconds after);
  // Any thread, for sessions that end after it. Each session that ran is
  // recorded in the file at `path` and the page is told the list again
  // (session_history_page.cc); no path, no record.
  void KeepSessionHistory(const std::string& path);
  // UI thread: the page loaded; onSessionHistory with the records kept.
  void ShowSessionHistory();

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
  // Shown on the page for the person to compare with the supporter's.
  void OnVerificationCode(const std::string& code) override;

  // ---- rtcengine::CreateSessionDescriptionObserver (engine signaling thread) ----
  void OnSuccess(rtcengine::SessionDescriptionInterface* desc) override;
  void OnFailure(const std::string& error) override;

  // ---- SignalingObserver (network thread; posted to the control sequence) ----
  void OnSignedIn(std::string room_id) override;
  void OnConnecting() override;
  void OnDisconnected() override;
  void OnPeerConnected() override;
  void OnPeerDisconnected() override;
  void OnSignalingMessage(const std::string& message) override;
  void OnConnectFailed() override;
  void OnAccessRequested(const std::string& requester) override;
  void OnRequestWithdrawn(const std::string& reason) override;
  void OnIceServer(rtcengine::IceServer server) override;
  void OnServerProblem(const std::string& kind, const std::string& server, bool retrying) override;

 private:
  Conductor(PeerConnectionClient* client, std::shared_ptr<Page> browser);

  // Control sequence.
  void Post(std::function<void()> task);
  bool StartPeerConnection();
  bool MakePeerConnection();
  void AttachScreenStream();
  void TearDownPeerConnection();
  void HandlePeerConnected();
  void HandlePeerDisconnected(SessionEnd how = SessionEnd::kSupporter);
  // The session that ran, if one did, goes into the history and the page
  // hears the list (session_history_page.cc).
  void RecordSessionEnd(SessionEnd how);
  // The supporter learns the setting ShareMouse or WithdrawMouse made.
  void TellControlState();
  void HandleAccessRequested(const std::string& requester);
  // Consent (consent.cc), control sequence.
  void HandleRequestWithdrawn(const std::string& reason);
  void StartGrantLapse();
  void GrantUsed();
  void HandleGrantLapsed();
  void RevokeGrant();
  void PrepareScreenVideo();
  void DropPreparedScreenVideo();
  void RaiseWindow();
  // Tells the indicator what window_ and the control switch say now.
  void UpdateIndicator();
  // The server connection (server_connection.cc), control sequence.
  void HandleServerLinkDown(const char* report, const char* page_call);
  void EndSessionThatCouldNotStart();
  // Description exchange (description_exchange.cc), control sequence.
  void HandleSignalingMessage(const std::string& message);
  void HandleDescription(const std::string& type, const Json::Value& json,
                         const std::string& message);
  void HandleCandidate(const Json::Value& json, const std::string& message);
  void StartLoopback();
  void MakeLoopbackPeer();

  // Any thread.
  std::shared_ptr<rtcengine::CreateSessionDescriptionObserver> AsCreateObserver();
  bool OnEngineSignalingThread() const;

  std::shared_ptr<rtcengine::PeerConnectionInterface> CurrentPeerConnection(bool* loopback);
  std::shared_ptr<LoopbackPeer> CurrentLoopbackPeer();

  bool loopback_ = false;        // under mutex_
  bool access_granted_ = false;  // control sequence
  // The room whose standing grant a lost server connection ended here; the
  // server hears of it (BYE) once that room is resumed. Control sequence.
  std::string grant_dropped_in_room_;
  // Made while an access request is read, for the session it may start.
  std::unique_ptr<ScreenCapturer> prepared_capturer_;
  std::shared_ptr<rtcengine::PeerConnectionInterface> peer_connection_;  // under mutex_
  std::shared_ptr<rtcengine::PeerConnectionFactoryInterface> factory_;   // control sequence
  PeerConnectionClient* const client_;
  std::map<std::string, std::shared_ptr<rtcengine::MediaStreamInterface>> streams_;
  std::unique_ptr<rtcengine::Thread> signaling_thread_;
  std::unique_ptr<rtcengine::Thread> network_thread_;
  const std::shared_ptr<Page> browser_;
  rtcengine::PeerConnectionInterface::IceServer ice_server_;

  // The host's candidates wait until its first description has gone out:
  // the engine can report a candidate before the description it belongs to.
  std::vector<std::string> held_candidates_;
  std::vector<std::unique_ptr<rtcengine::IceCandidateInterface>> held_loopback_candidates_;
  bool local_description_sent_ = false;

  // The supporter's data channel, its input to the desktop and the reports
  // that go back; lives as long as the Conductor.
  RemoteControl remote_control_;

  // The internal peer that answers the host's offer in loopback mode; made
  // and released on the control sequence.
  std::shared_ptr<LoopbackPeer> loopback_peer_;  // under mutex_

  // What the window has been told, for a page that loads again.
  WindowState window_;
  // Ends a grant the supporter leaves unused; made with control_.
  std::unique_ptr<GrantLapse> grant_lapse_;
  std::chrono::milliseconds grant_lapse_after_ = GrantLapse::kDefault;
  // The person's past sessions (null: none kept) and the one under way.
  std::unique_ptr<SessionHistory> history_;
  SessionRecorder recorder_;
  std::shared_ptr<SessionIndicator> indicator_;  // control sequence

  // The engine signaling thread of the current session, for thread checks.
  std::atomic<rtcengine::Thread*> engine_signaling_{nullptr};

  std::mutex mutex_;
  ThreadChecker ui_thread_;
  std::unique_ptr<rtcengine::Thread> control_;
};

}  // namespace deskhelp
