// A SignalingObserver that records each call as one text, e.g.
// "signedIn:123", "iceServer:[a,b]|user|pass".
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "signaling/peer_connection_client.h"
#include "testing/recorder.h"
#include "testing/temp_dir.h"

namespace deskhelp::test {

// Turns each callback of the client into one text in a Recorder, so that a test can wait for a
// call by its text and compare whole sequences. Server problems go to a second recorder, in the
// form "refused|localhost:443|retry". The ICE server is also kept whole, because its text is
// shortened; read that copy after waiting for the matching text in the first recorder.
class RecordingObserver : public SignalingObserver {
 public:
  void OnSignedIn(std::string room_id) override { calls.Add("signedIn:" + room_id); }
  void OnConnecting() override { calls.Add("connecting"); }
  void OnDisconnected() override { calls.Add("disconnected"); }
  void OnPeerConnected() override { calls.Add("peerConnected"); }
  void OnPeerDisconnected() override { calls.Add("peerDisconnected"); }
  void OnSignalingMessage(const std::string& message) override { calls.Add("message:" + message); }
  void OnConnectFailed() override { calls.Add("connectFailed"); }
  void OnAccessRequested(const std::string& requester) override {
    calls.Add("accessRequested:" + requester);
  }
  void OnRequestWithdrawn(const std::string& reason) override {
    calls.Add("requestWithdrawn:" + reason);
  }
  void OnIceServer(rtcengine::IceServer server) override {
    last_ice_server = server;
    std::string urls;
    // At most three URLs are written out: a, b, c, d reads "a,b,c,...(4)", while three or fewer
    // get no suffix.
    for (size_t i = 0; i < server.urls.size() && i < 3; ++i)
      urls += (i ? "," : "") + server.urls[i];
    if (server.urls.size() > 3) urls += ",...(" + std::to_string(server.urls.size()) + ")";
    calls.Add("iceServer:[" + urls + "]|" + server.username + "|" + server.password);
  }

  // Kept apart, so that the order of the other calls reads as before.
  void OnServerProblem(const std::string& kind, const std::string& server, bool retrying) override {
    problems.Add(kind + "|" + server + "|" + (retrying ? "retry" : "final"));
  }

  Recorder calls;
  Recorder problems;
  rtcengine::IceServer last_ice_server;  // written on the network thread before calls.Add
};

}  // namespace deskhelp::test
