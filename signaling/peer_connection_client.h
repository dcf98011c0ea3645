// The host's connection to the signaling server: a Socket.IO client that
// obtains a room identifier, reports access requests and relays session
// messages between the host and its supporter.
//
// Observer calls come on the Socket.IO network thread, except OnConnecting
// and OnConnectFailed from Connect itself, which run on the caller's thread.
// Reports are delivered one at a time. RegisterObserver waits for a report
// in flight on another thread, so once RegisterObserver(nullptr) has
// returned the old observer hears nothing more and may be destroyed.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "rtc/ice_server.h"
#include "sio/socketio_client.h"

namespace deskhelp {

enum class ClientState { Idle, Connecting, Ready, Disconnecting };

class SignalingObserver {
 public:
  virtual void OnSignedIn(std::string room_id) = 0;
  virtual void OnConnecting() = 0;
  virtual void OnDisconnected() = 0;
  virtual void OnPeerConnected() = 0;  // not called by the client
  virtual void OnPeerDisconnected() = 0;
  virtual void OnSignalingMessage(const std::string& message) = 0;
  virtual void OnConnectFailed() = 0;
  virtual void OnAccessRequested(const std::string& requester) = 0;
  // The request last reported ended without the host's decision: the
  // supporter left, or it timed out (`reason` as the server sent it,
  // "left" or "timeout").
  virtual void OnRequestWithdrawn(const std::string& reason) = 0;
  virtual void OnIceServer(rtcengine::IceServer server) = 0;
  // Why the server cannot be reached or was lost: `kind` is a stable name
  // (socketio::FailureName), `server` "host:port"; `retrying` is false when
  // no further attempt follows (an unusable address).
  virtual void OnServerProblem(const std::string& kind, const std::string& server, bool retrying) {
    (void)kind, (void)server, (void)retrying;
  }

 protected:
  virtual ~SignalingObserver() = default;
};

// "<USERNAME or user>@<host name or host>".
std::string LocalPeerName();

class PeerConnectionClient {
 public:
  PeerConnectionClient();
  // Closes the connection and joins the network thread; OnDisconnected may
  // still be reported during the close.
  ~PeerConnectionClient();
  PeerConnectionClient(const PeerConnectionClient&) = delete;
  PeerConnectionClient& operator=(const PeerConnectionClient&) = delete;

  // Any thread, also from inside a report.
  void RegisterObserver(SignalingObserver* observer);

  // server: "wss://" + host (an IPv6 address in brackets); after a drop or a
  // failed attempt it tries again, 1 s after the first and then 1.5 times
  // longer each time up to 15 s, until Disconnect. Each failure is logged
  // (at ERROR when its kind changes, so that it reaches the terminal) and
  // reported by OnServerProblem. When the connection comes back, the room
  // held before is asked for again ("resumeRoom", with the key the server
  // gave in "roomKey"), and a new one made when the server refuses.
  void Connect(const std::string& server, int port, const std::string& client_name);
  bool IsConnected() const;
  // From Connect until Disconnect, also while waiting to try again.
  bool Started() const { return started_; }
  ClientState state() const { return state_; }

  void CreateRoom();
  void SendSignalingMessage(const std::string& message);  // only when Ready and open
  void SendBye();
  void SendGrantAccess();
  void SendDenyAccess();
  // "controlState": whether the granted supporter may drive mouse and
  // keyboard now, for the server's record of the session.
  void SendControlState(bool allowed);
  bool Disconnect();

  // Why the last connection attempt failed or the connection dropped, for
  // diagnostics; empty while connected.
  std::string LastConnectionError() const;

 private:
  // Calls `report` with the observer, if one is registered, under the
  // delivery lock.
  template <typename F>
  void Report(F&& report) {
    std::lock_guard lock(report_mutex_);
    if (observer_) report(observer_);
  }

  // Server-connection reports and the room resume (server_link.cc).
  void SetUpServerLink();
  void ReportProblem(bool retrying, unsigned delay_ms);
  void ResumeRoom(const std::string& room, const std::string& key);
  void KeepRoom(const std::string& room);

  // The room this host holds and the key to ask for it again after a drop:
  // in memory only, never logged. Guarded by room_mutex_.
  std::mutex room_mutex_;
  std::string room_;
  std::string room_key_;
  std::string server_address_;  // "host:port", set by Connect before the thread runs
  // The failure kind last logged at ERROR; network thread.
  std::string logged_problem_;
  std::atomic<bool> started_{false};

  // Recursive: an observer may register or unregister from inside a report.
  std::recursive_mutex report_mutex_;
  SignalingObserver* observer_ = nullptr;  // guarded by report_mutex_
  std::atomic<ClientState> state_{ClientState::Idle};
  socketio::Client client_;  // last: destroyed first, while the fields above still live
};

}  // namespace deskhelp
