// PeerConnectionClient against a scripted server: the exact packets of every
// event, the lenient readers, and a hostile server's junk.
#include <gtest/gtest.h>

#include "base/logging.h"
#include "signaling/peer_connection_client.h"
#include "signaling/tests/scripted_client_test.h"
#include "testing/signaling_server.h"
#include "testing/temp_dir.h"

namespace deskhelp {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::RecordingObserver;
using test::ScriptedServer;
using Frame = ScriptedServer::Frame;

// Plays the Socket.IO server frame by frame and checks both directions: what the client sends for
// each call, and which observer calls each packet causes. Tests that need a ready client begin
// with the sign-in helper; the others accept the connection themselves to look at the states on
// the way. Observer calls arrive asynchronously, so a test waits for a recorded text before it
// compares the list or the client's state.
class WireTest : public test::ScriptedClientTest {
 protected:
  // Connects, completes the handshakes and answers the first "createRoom".
  void SignIn(const std::string& room = "111222333") {
    // The ASSERTs below return from this helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    client_->Connect("wss://localhost", server_->port(), "tester@host");
    session_ = server_->Accept(5s);
    ASSERT_TRUE(session_);
    ASSERT_TRUE(session_->Handshake());
    // In "420" the 4 is an Engine.IO message, the 2 a Socket.IO event and the 0 its
    // acknowledgement id. The answer "430" is an acknowledgement (3) for the same id, with the
    // room as its argument.
    ExpectText(R"(420["createRoom",""])");
    session_->Send(R"(430[")" + room + R"("])");
    ASSERT_TRUE(observer_.calls.WaitFor("signedIn:" + room, 3s));
  }

  // Passing takes the whole wait, so keep it short. A frame of another kind, such as a close,
  // fails it too.
  void ExpectSilence(std::chrono::milliseconds wait = 300ms) {
    std::optional<Frame> frame = session_->Next(wait);
    EXPECT_FALSE(frame) << "unexpected frame: " << frame->data;
  }
};

TEST_F(WireTest, HostEventsOnTheWire) {
  client_->Connect("wss://localhost", server_->port(), "tester@host");
  session_ = server_->Accept(5s);
  ASSERT_TRUE(session_);
  ASSERT_TRUE(session_->Handshake());
  ExpectText(R"(420["createRoom",""])");
  // An open connection is not enough for Ready; the client stays in Connecting until "createRoom"
  // has been acknowledged.
  EXPECT_EQ(client_->state(), ClientState::Connecting);

  // Before the acknowledgement nothing may be relayed.
  client_->SendSignalingMessage("too early");
  ExpectSilence();
  session_->Send(R"(430["987654321"])");
  ASSERT_TRUE(observer_.calls.WaitFor("signedIn:987654321", 3s));
  EXPECT_EQ(client_->state(), ClientState::Ready);
  EXPECT_TRUE(client_->IsConnected());

  // The text is JSON itself and travels as a string inside the event's JSON, so it is escaped once
  // more: a line break becomes \n, a quote gets a backslash and the backslash of \r is doubled.
  // This is also the first frame after sign-in, which shows that "too early" was dropped and not
  // held back.
  client_->SendSignalingMessage("{\n   \"sdp\" : \"v=0\\r\\n\",\n   \"type\" : \"answer\"\n}\n");
  ExpectText(R"(42["message","{\n   \"sdp\" : \"v=0\\r\\n\",\n   \"type\" : \"answer\"\n}\n"])");
  client_->SendGrantAccess();
  ExpectText(R"(42["grantAccess",""])");
  client_->SendDenyAccess();
  ExpectText(R"(42["denyAccess",""])");
  client_->SendControlState(false);
  ExpectText(R"(42["controlState",false])");
  client_->SendControlState(true);
  ExpectText(R"(42["controlState",true])");
  client_->SendBye();
  ExpectText(R"(42["message","BYE"])");

  // "RefreshId": a second room; an identifier that is not a string reads "".
  client_->CreateRoom();
  // The id is 1, although several events went out since id 0: only events that want an
  // acknowledgement use up an id.
  ExpectText(R"(421["createRoom",""])");
  session_->Send("431[5]");
  ASSERT_TRUE(observer_.calls.WaitFor("signedIn:", 3s));
  client_->CreateRoom();
  ExpectText(R"(422["createRoom",""])");
  // An equal "signedIn:" is already recorded, so the wait must start behind it to see the new one.
  const size_t before = observer_.calls.size();  // before the answer can arrive
  session_->Send("432[]");
  ASSERT_TRUE(observer_.calls.WaitFor("signedIn:", 3s, before));

  // Disconnect: BYE, DISCONNECT, normal close; the second call does nothing.
  EXPECT_TRUE(client_->Disconnect());
  // The state changes before the close is complete. The second call also returns true but sends
  // nothing: exactly one BYE, one "41" and the close frame follow.
  EXPECT_EQ(client_->state(), ClientState::Disconnecting);
  EXPECT_TRUE(client_->Disconnect());
  ExpectText(R"(42["message","BYE"])");
  ExpectText("41");
  std::optional<Frame> close = session_->Next(3s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, Frame::kClosed);
  EXPECT_EQ(close->close_code, 1000);
  EXPECT_EQ(close->data, "End by user");
  ASSERT_TRUE(observer_.calls.WaitFor("disconnected", 3s));
  EXPECT_EQ(client_->state(), ClientState::Idle);
  EXPECT_TRUE(client_->Disconnect());
  // Leaves time for a stray late call to be recorded before the whole list is compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(observer_.calls.Texts(),
            (std::vector<std::string>{"connecting", "signedIn:987654321",
                                      "signedIn:", "signedIn:", "disconnected"}));
  EXPECT_FALSE(server_->Accept(200ms)) << "reconnected after Disconnect";
}

TEST_F(WireTest, ServerEventsReadLeniently) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  // One packet from the server, the observer call it should cause and the text the client should
  // send back. An answer is expected only where the packet carries an id: "4242[...]" is an event
  // with id 42, answered by "4342[]".
  struct Case {
    std::string packet;
    std::string expected_call;  // "" : none
    std::string expected_answer;
  };
  // Builds a list of 10000 URLs, "turn:h0" to "turn:h9999", to show that a long list is passed on
  // in full.
  std::string many_urls = "[";
  for (int i = 0; i < 10000; ++i)
    many_urls += (i ? ",\"turn:h" : "\"turn:h") + std::to_string(i) + "\"";
  many_urls += "]";
  const Case cases[] = {
      {R"(42["servers",{"urls":["stun:a:3478","turn:b"],"username":"u","password":"pw-1"}])",
       "iceServer:[stun:a:3478,turn:b]|u|pw-1", ""},
      {R"(42["servers",{"urls":"stun:a:3478","username":"u","password":"pw-2"}])",
       "iceServer:[]|u|pw-2", ""},
      {R"(42["servers",{"urls":["a",5,null],"username":7,"password":{}}])", "iceServer:[a,,]||",
       ""},
      {R"(42["servers",{}])", "iceServer:[]||", ""},
      {R"(42["servers","text"])", "iceServer:[]||", ""},
      {R"(42["servers",{"urls":)" + many_urls + "}]",
       "iceServer:[turn:h0,turn:h1,turn:h2,...(10000)]||", ""},
      {R"x(42["requestAccess","Alice O'Neil \\ \n)"])x", "accessRequested:Alice O'Neil \\ \n)", ""},
      {R"(4242["requestAccess","Bob"])", "accessRequested:Bob", "4342[]"},
      {R"(42["requestAccess",{"name":"x"}])", "accessRequested:", ""},
      // The pending request ended; without a (string) reason it ends all the same.
      {R"(42["requestWithdrawn","left"])", "requestWithdrawn:left", ""},
      {R"(42["requestWithdrawn","timeout"])", "requestWithdrawn:timeout", ""},
      {R"(42["requestWithdrawn"])", "requestWithdrawn:", ""},
      {R"(42["requestWithdrawn",{"r":1}])", "requestWithdrawn:", ""},
      {R"(4245["requestWithdrawn","left"])", "requestWithdrawn:left", "4345[]"},
      {R"(42["message","BYE"])", "peerDisconnected", ""},
      {R"(42["message","BYE "])", "message:BYE ", ""},
      {R"(42["message","bye"])", "message:bye", ""},
      {R"(42["message",{"sdp":"x"}])", "message:", ""},
      {R"(42["message","a","b"])", "message:a", ""},
      {R"(4243["message","with ack"])", "message:with ack", "4343[]"},
      // No argument: ignored. Unknown event: ignored, acknowledged when asked.
      {R"(42["message"])", "", ""},
      {R"(42["requestAccess"])", "", ""},
      {R"(42["servers"])", "", ""},
      {R"(4244["somethingElse",1])", "", "4344[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet.substr(0, 80));
    // The position where this packet's calls will begin. For the first case it is 2, after
    // "connecting" and "signedIn:111222333".
    size_t before = observer_.calls.size();
    session_->Send(c.packet);
    // The answer is read before the marker is sent, so a missing one fails under the case that
    // caused it.
    if (!c.expected_answer.empty()) ExpectText(c.expected_answer);
    // A marker event shows the packet has been handled.
    session_->Send(R"(42["message","marker"])");
    auto marker = observer_.calls.WaitFor("message:marker", 3s, before);
    ASSERT_TRUE(marker);
    std::vector<std::string> calls = observer_.calls.Texts();
    // Takes the calls from before up to, but not including, the marker. In the first case the
    // marker is at 3, which leaves the one call at 2; for an ignored packet both positions are
    // equal and the list is empty.
    std::vector<std::string> got(calls.begin() + before, calls.begin() + *marker);
    EXPECT_EQ(got, c.expected_call.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.expected_call});
  }
  // The text shows three URLs, but the observer received them all. The later "servers" packet
  // without an argument has not replaced them.
  EXPECT_EQ(observer_.last_ice_server.urls.size(), 10000u);
  ExpectSilence(100ms);  // nothing else was answered
  // The TURN password is handed on but never logged.
  std::string log = ReadFile(log_file_);
  EXPECT_EQ(log.find("pw-1"), std::string::npos);
  EXPECT_EQ(log.find("pw-2"), std::string::npos);
}

TEST_F(WireTest, ConnectRefusals) {
  // Empty server or name: OnConnectFailed only, nothing logged by the client.
  client_->Connect("", server_->port(), "tester@host");
  client_->Connect("wss://localhost", server_->port(), "");
  // Compared without waiting: for these inputs the callback must have run before Connect returns.
  EXPECT_EQ(observer_.calls.Texts(), (std::vector<std::string>{"connectFailed", "connectFailed"}));
  EXPECT_EQ(client_->state(), ClientState::Idle);
  EXPECT_FALSE(server_->Accept(200ms));

  // A second Connect while connecting: warning and OnConnectFailed; the
  // first attempt goes on to sign in.
  observer_.calls.Clear();
  client_->Connect("wss://localhost", server_->port(), "tester@host");
  client_->Connect("wss://localhost", server_->port(), "tester@host");
  session_ = server_->Accept(5s);
  ASSERT_TRUE(session_);
  ASSERT_TRUE(session_->Handshake());
  ExpectText(R"(420["createRoom",""])");
  session_->Send(R"(430["42"])");
  ASSERT_TRUE(observer_.calls.WaitFor("signedIn:42", 3s));
  client_->Connect("wss://localhost", server_->port(), "tester@host");
  // The search starts at 2 because the refusal of the earlier second Connect is already at 1; this
  // one lands at 3, after "signedIn:42".
  ASSERT_TRUE(observer_.calls.WaitFor("connectFailed", 1s, 2));
  EXPECT_EQ(observer_.calls.Texts(), (std::vector<std::string>{"connecting", "connectFailed",
                                                               "signedIn:42", "connectFailed"}));
  EXPECT_FALSE(server_->Accept(200ms)) << "a second connection was made";
  EXPECT_EQ(client_->state(), ClientState::Ready);

  // Log lines: file name, severity, exact text.
  std::string log = ReadFile(log_file_);
  EXPECT_NE(log.find("[peer_connection_client:"), std::string::npos);
  EXPECT_NE(log.find("] WARNING: The client must not be connected before you can call Connect()\n"),
            std::string::npos);
  EXPECT_NE(log.find("] INFO: SocketIO connected\n"), std::string::npos);
}

TEST_F(WireTest, UnusableUrlFailsWithoutRetry) {
  // The bracket of the IPv6 address is never closed, so the URL cannot be parsed. Unlike an empty
  // server, this is found after "connecting" was reported, and no "disconnected" follows.
  client_->Connect("wss://[::1", 443, "tester@host");
  ASSERT_TRUE(observer_.calls.WaitFor("connectFailed", 3s));
  EXPECT_EQ(observer_.calls.Texts(), (std::vector<std::string>{"connecting", "connectFailed"}));
  EXPECT_EQ(client_->state(), ClientState::Idle);
  std::string log = ReadFile(log_file_);
  EXPECT_NE(log.find("ERROR: Get Connection Error: "), std::string::npos);
  EXPECT_NE(log.find("[peer_connection_client:"), std::string::npos);
  EXPECT_NE(log.find("] ERROR: SocketIO connect failed!\n"), std::string::npos);
  // A negative port is written as such and refused the same way.
  observer_.calls.Clear();
  client_->Connect("wss://localhost", -443, "tester@host");
  ASSERT_TRUE(observer_.calls.WaitFor("connectFailed", 3s));
  EXPECT_TRUE(client_->LastConnectionError().find("-443") != std::string::npos)
      << client_->LastConnectionError();
}

// Slow (the fixed 5 s reconnection wait): a drop, then the events emitted
// while down are sent after the next open, before that open's own
// "createRoom", and both acknowledgements sign in.
TEST_F(WireTest, HeldWhileDownThenSentAfterReconnect) {
  ASSERT_NO_FATAL_FAILURE(SignIn("1"));
  session_->Drop();
  ASSERT_TRUE(observer_.calls.WaitFor("disconnected", 3s));
  EXPECT_EQ(client_->state(), ClientState::Idle);
  EXPECT_FALSE(client_->IsConnected());
  // The first two calls are held for the next connection. The signaling message is not, because it
  // may go out only while signed in.
  client_->CreateRoom();
  client_->SendGrantAccess();
  client_->SendSignalingMessage("dropped: not connected");
  session_ = server_->Accept(7s);
  ASSERT_TRUE(session_);
  // Starts at 2, the place of "disconnected", so that the first connection's "connecting" at 0
  // does not count.
  ASSERT_TRUE(observer_.calls.WaitFor("connecting", 1s, 2));
  ASSERT_TRUE(session_->Handshake());
  // Acknowledgement ids go on from the first connection.
  ExpectText(R"(421["createRoom",""])");
  ExpectText(R"(42["grantAccess",""])");
  // Sign-in used id 0 and the held "createRoom" id 1, so the one for this open gets 2.
  // "grantAccess" wants no acknowledgement and has no id.
  ExpectText(R"(422["createRoom",""])");
  session_->Send(R"(431["2"])");
  session_->Send(R"(432["3"])");
  ASSERT_TRUE(observer_.calls.WaitFor("signedIn:3", 3s));
  EXPECT_EQ(observer_.calls.Texts(),
            (std::vector<std::string>{"connecting", "signedIn:1", "disconnected", "connecting",
                                      "signedIn:2", "signedIn:3"}));
  // Shows that the message sent while down does not turn up late either.
  ExpectSilence(200ms);
}

}  // namespace
}  // namespace deskhelp
