// The Conductor's consent beyond the first answer, with the real engine on a
// private Xvfb and a browser that records page calls: a request the server
// withdraws, a grant that lapses unused or is revoked, and the whole state
// for a page that loaded again.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "rtc/screen_vp8_encoder.h"
#include "session/conductor.h"
#include "session/page_script.h"
#include "session/tests/recording_browser.h"
#include "session/tests/session_threads.h"
#include "testing/x_server.h"

namespace deskhelp {
namespace {

using namespace std::chrono_literals;
using test::RecordingBrowser;
using test::SessionThreads;

// An offer the engine answers: video to receive and a data channel.
std::string OfferText() {
  // Both media sections share one transport, so the same fingerprint line goes into each.
  const std::string fingerprint =
      "a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:"
      "60:71:82:93:A4:B5:C6:D7:E8:F9\r\n";
  Json::Value json;
  json["type"] = "offer";
  json["sdp"] =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Wb4x\r\na=ice-pwd:3Fq0zJ9mN4y2Qk7rT1uV8wXe\r\n" +
      fingerprint +
      "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:96 VP8/90000\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Wb4x\r\na=ice-pwd:3Fq0zJ9mN4y2Qk7rT1uV8wXe\r\n" +
      fingerprint + "a=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\n";
  return Json::FastWriter().write(json);
}

// The object of the last onHostState('...') call, or null.
Json::Value LastHostState(const std::vector<std::string>& calls) {
  // Undoes what PageCall() did to the JSON text. In "onHostState('{}')" the prefix takes 13
  // characters and "')" the last 2, which leaves "{}". Calls too short to hold both are skipped,
  // which also keeps the subtraction from wrapping around.
  const std::string prefix = "onHostState('";
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->rfind(prefix, 0) != 0 || it->size() < prefix.size() + 2) continue;
    std::string literal = it->substr(prefix.size(), it->size() - prefix.size() - 2);
    std::string text;
    // Drops each escaping backslash and keeps the character after it. A quote inside a JSON string
    // arrives as \\\" and becomes \" again, which the JSON reader then resolves. This suits
    // escaped quotes, apostrophes and backslashes, which is what these tests send.
    for (size_t i = 0; i < literal.size(); ++i) {
      if (literal[i] == '\\' && i + 1 < literal.size()) ++i;
      text += literal[i];
    }
    Json::Value value;
    if (Json::Reader().parse(text, value)) return value;
  }
  // With no readable call the result is null, so a test that checks isObject() first fails there
  // with a clear cause.
  return Json::Value::null;
}

// Differs from the Conductor's own fixture in that SetUp() already gives the ICE servers, so a
// test needs only a request, a grant and an offer to get a session.
class ConsentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = test::Xvfb::Start(640, 480).release();
    if (xvfb_) setenv("DISPLAY", xvfb_->display().c_str(), 1);
    rtcengine::InitializeSSL();
  }
  static void TearDownTestSuite() {
    rtcengine::CleanupSSL();
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb_) << "Xvfb did not start";
    browser_ = std::make_shared<RecordingBrowser>();
    conductor_ = Conductor::Create(&client_, browser_);
    conductor_->OnIceServer({{"stun:127.0.0.1:3478"}, "", ""});
  }
  void TearDown() override {
    conductor_.reset();
    EXPECT_EQ(SessionThreads(), 0);
  }

  void Request(const std::string& name) {
    conductor_->OnAccessRequested(name);
    conductor_->Flush();
  }
  void Grant() {
    conductor_->GrantAccess();
    conductor_->Flush();
  }
  void Relay(const std::string& text) {
    conductor_->OnSignalingMessage(text);
    conductor_->Flush();
  }
  bool Called(const std::string& call) {
    for (const auto& c : browser_->Calls())
      if (c == call) return true;
    return false;
  }

  static inline test::Xvfb* xvfb_ = nullptr;
  // Declared before `conductor_` so that it is destroyed after it: the Conductor is given its
  // address.
  PeerConnectionClient client_;  // idle: sends are dropped
  std::shared_ptr<RecordingBrowser> browser_;
  std::shared_ptr<Conductor> conductor_;
};

TEST_F(ConsentTest, AWithdrawnRequestIsClosedOnThePageAndItsPreparationDropped) {
  // The last reason has both kinds of quote, so the page call is right only if the reason is
  // escaped. PageCall() builds the expected text the same way.
  for (const char* reason : {"left", "timeout", "it's \"odd\""}) {
    browser_->Clear();
    Request("Sam");
    ASSERT_TRUE(rtcengine::HasPreparedScreenVp8Encoder(640, 480));
    conductor_->OnRequestWithdrawn(reason);
    conductor_->Flush();
    EXPECT_EQ(browser_->Calls(),
              (std::vector<std::string>{"raise", "onAccessRequested('Sam')",
                                        PageCall("onRequestWithdrawn", reason)}));
    EXPECT_FALSE(rtcengine::HasPreparedScreenVp8Encoder(640, 480)) << reason;
  }
  // An Allow the server had not received when the supporter left grants
  // nothing: an offer after it builds no session.
  Request("Sam");
  // The person has allowed Sam, but the withdrawal arrives afterwards. It must cancel the grant
  // too, not just a request still on show.
  Grant();
  conductor_->OnRequestWithdrawn("left");
  conductor_->Flush();
  EXPECT_FALSE(conductor_->GetState().access_granted);
  Relay(OfferText());
  EXPECT_FALSE(conductor_->GetState().peer_connection);
  EXPECT_FALSE(Called("onPeerConnected()"));
}

TEST_F(ConsentTest, AGrantLapsesUnusedAndAnOfferAfterItBuildsNothing) {
  conductor_->SetGrantLapse(300ms);
  Request("Sam");
  Grant();
  ASSERT_TRUE(conductor_->GetState().access_granted);
  // A relayed text does build the connection, so the checks below also show that the lapse takes
  // it down again.
  Relay("{}");  // not an offer: the grant is still unused
  ASSERT_TRUE(browser_->WaitForCall("onGrantLapsed()", 20s));
  conductor_->Flush();
  auto state = conductor_->GetState();
  EXPECT_FALSE(state.access_granted);
  EXPECT_FALSE(state.peer_connection);
  EXPECT_FALSE(state.threads);
  EXPECT_FALSE(rtcengine::HasPreparedScreenVp8Encoder(640, 480));
  Relay(OfferText());
  EXPECT_FALSE(conductor_->GetState().peer_connection);
  EXPECT_FALSE(Called("onPeerConnected()"));
}

TEST_F(ConsentTest, AGrantUsedInTimeOutlivesTheLapse) {
  conductor_->SetGrantLapse(300ms);
  Request("Sam");
  Grant();
  Relay(OfferText());
  ASSERT_TRUE(Called("onPeerConnected()"));
  // Five times the lapse, so a timer left running by the used grant would have fired by now.
  std::this_thread::sleep_for(1500ms);
  conductor_->Flush();
  EXPECT_FALSE(Called("onGrantLapsed()"));
  EXPECT_TRUE(conductor_->GetState().peer_connection);
  EXPECT_TRUE(conductor_->GetState().access_granted);
}

TEST_F(ConsentTest, EndDuringAGrantRevokesIt) {
  conductor_->SetGrantLapse(300ms);
  Request("Sam");
  Grant();
  // Removes "raise" and the request from the list, so the comparison below sees only what ending
  // the grant caused.
  browser_->Clear();
  conductor_->DisconnectPeer();
  EXPECT_EQ(browser_->Calls(), std::vector<std::string>{"onPeerDisconnected()"});
  EXPECT_FALSE(conductor_->GetState().access_granted);
  Relay(OfferText());
  EXPECT_FALSE(conductor_->GetState().peer_connection);
  // The 300 ms lapse is well past by then, so a timer that had survived the revocation would show
  // up.
  std::this_thread::sleep_for(800ms);  // past the lapse it would have had
  conductor_->Flush();
  EXPECT_FALSE(Called("onGrantLapsed()")) << "a revoked grant cannot lapse";
}

TEST_F(ConsentTest, APageThatLoadedAgainHearsTheWholeState) {
  // Nothing told yet: a fresh page already shows it all.
  conductor_->ShowStateOnPage();
  conductor_->Flush();
  EXPECT_TRUE(browser_->Calls().empty());

  // The calls are not cleared between uses. LastHostState() searches from the end and so finds the
  // newest state.
  auto shown = [&] {
    conductor_->ShowStateOnPage();
    conductor_->Flush();
    return LastHostState(browser_->Calls());
  };
  conductor_->OnSignedIn("123456789");
  Request("Kim \"K\" O'Neil");
  // Request() has flushed, so the request's clock is already running. The sleep lasts at least 50
  // ms, which gives elapsedMs its lower bound below.
  std::this_thread::sleep_for(50ms);
  Json::Value state = shown();
  ASSERT_TRUE(state.isObject());
  EXPECT_EQ(state["link"], "signed-in");
  EXPECT_EQ(state["room"], "123456789");
  EXPECT_EQ(state["request"]["name"], "Kim \"K\" O'Neil");
  EXPECT_GE(state["request"]["elapsedMs"].asInt64(), 50);
  EXPECT_TRUE(state["grant"].isNull());
  EXPECT_EQ(state["session"], false);
  EXPECT_EQ(state["remoteInput"], true);
  EXPECT_EQ(state["verificationCode"], "") << "no connection, no code";

  Grant();
  // Allowing moves the name from `request` to `grant`, so the page never shows both for one
  // supporter.
  state = shown();
  EXPECT_TRUE(state["request"].isNull());
  EXPECT_EQ(state["grant"]["name"], "Kim \"K\" O'Neil");

  Relay(OfferText());
  conductor_->WithdrawMouse();
  state = shown();
  EXPECT_EQ(state["session"], true);
  // `grant` stands for a grant still waiting for its session. It is null during one, even though
  // GetState() goes on reporting access as granted.
  EXPECT_TRUE(state["grant"].isNull());
  EXPECT_EQ(state["remoteInput"], false);

  conductor_->OnPeerDisconnected();
  state = shown();
  EXPECT_EQ(state["session"], false);
  // The end of a session does not touch the server connection, so the room number stays.
  EXPECT_EQ(state["room"], "123456789");

  Request("Lee");
  conductor_->DenyAccess();
  state = shown();
  EXPECT_TRUE(state["request"].isNull());

  Request("Lee");
  // The room and the open request both depend on the server connection, so losing it clears them
  // together.
  conductor_->OnDisconnected();
  state = shown();
  EXPECT_EQ(state["link"], "disconnected");
  EXPECT_EQ(state["room"], "");
  EXPECT_TRUE(state["request"].isNull());
  conductor_->OnConnecting();
  EXPECT_EQ(shown()["link"], "connecting");
  // Why the server cannot be reached, until signed in again.
  EXPECT_TRUE(shown()["problem"].isNull());
  // The problem is kept as state and not just passed on as a call, so a page loaded later can
  // still say why. The next sign-in clears it.
  conductor_->OnServerProblem("refused", "help.example:443", true);
  state = shown();
  EXPECT_EQ(state["problem"]["kind"], "refused");
  EXPECT_EQ(state["problem"]["server"], "help.example:443");
  EXPECT_EQ(state["problem"]["retrying"], true);
  conductor_->OnSignedIn("987654321");
  EXPECT_TRUE(shown()["problem"].isNull());
}

}  // namespace
}  // namespace deskhelp
