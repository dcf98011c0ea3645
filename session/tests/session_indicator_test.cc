// What the Conductor tells the session indicator, with the real engine on a
// private Xvfb: shown from the grant (waiting for the supporter) through the
// session, following the control switch, and hidden at every way a grant or
// a session ends; never shown for a request that is denied or withdrawn.
#include "session/session_indicator.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/conductor.h"
#include "session/tests/recording_browser.h"
#include "testing/x_server.h"

namespace deskhelp {
namespace {

using namespace std::chrono_literals;

class RecordingIndicator : public SessionIndicator {
 public:
  void Show(const Shown& shown) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("show " + shown.supporter + (shown.connected ? " connected" : " waiting") +
                     (shown.control ? " control" : " view"));
  }
  void Hide() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("hide");
  }
  // The calls since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An offer the engine answers: video to receive and a data channel.
std::string OfferText() {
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

using Calls = std::vector<std::string>;

class SessionIndicatorTest : public ::testing::Test {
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
    conductor_ = Conductor::Create(&client_, std::make_shared<test::RecordingBrowser>());
    conductor_->OnIceServer({{"stun:127.0.0.1:3478"}, "", ""});
    conductor_->SetSessionIndicator(indicator_);
    conductor_->Flush();
    // Nothing stands yet.
    EXPECT_EQ(indicator_->Take(), Calls{"hide"});
  }
  void TearDown() override { conductor_.reset(); }

  void Granted(const std::string& name) {
    conductor_->OnAccessRequested(name);
    conductor_->GrantAccess();
    conductor_->Flush();
  }
  void Connected() {
    conductor_->OnSignalingMessage(OfferText());
    conductor_->Flush();
    ASSERT_TRUE(conductor_->GetState().peer_connection);
  }

  static inline test::Xvfb* xvfb_ = nullptr;
  PeerConnectionClient client_;  // idle: sends are dropped
  std::shared_ptr<RecordingIndicator> indicator_ = std::make_shared<RecordingIndicator>();
  std::shared_ptr<Conductor> conductor_;
};

TEST_F(SessionIndicatorTest, ShownFromTheGrantThroughTheSessionFollowingTheSwitch) {
  Granted("Sam \u202eTI morf");
  // The name goes as the server sent it: the bar cleans it.
  EXPECT_EQ(indicator_->Take(), Calls{"show Sam \u202eTI morf waiting control"});
  Connected();
  EXPECT_EQ(indicator_->Take(), Calls{"show Sam \u202eTI morf connected control"});
  conductor_->WithdrawMouse();
  conductor_->Flush();
  EXPECT_EQ(indicator_->Take(), Calls{"show Sam \u202eTI morf connected view"});
  conductor_->ShareMouse();
  conductor_->Flush();
  EXPECT_EQ(indicator_->Take(), Calls{"show Sam \u202eTI morf connected control"});
  conductor_->DisconnectPeer();
  EXPECT_EQ(indicator_->Take(), Calls{"hide"});
}

TEST_F(SessionIndicatorTest, HiddenAtEveryEnd) {
  // The supporter's BYE.
  Granted("Sam");
  Connected();
  indicator_->Take();
  conductor_->OnPeerDisconnected();
  conductor_->Flush();
  EXPECT_EQ(indicator_->Take(), Calls{"hide"}) << "BYE";

  // A grant revoked by End, one that lapses, one the server withdraws.
  Granted("Kim");
  indicator_->Take();
  conductor_->DisconnectPeer();
  EXPECT_EQ(indicator_->Take(), Calls{"hide"}) << "revoked";

  conductor_->SetGrantLapse(200ms);
  Granted("Lee");
  indicator_->Take();
  for (int i = 0; i < 200 && conductor_->GetState().access_granted; ++i) {
    std::this_thread::sleep_for(50ms);
    conductor_->Flush();
  }
  EXPECT_EQ(indicator_->Take(), Calls{"hide"}) << "lapsed";
  conductor_->SetGrantLapse(GrantLapse::kDefault);

  Granted("Max");
  indicator_->Take();
  conductor_->OnRequestWithdrawn("left");
  conductor_->Flush();
  EXPECT_EQ(indicator_->Take(), Calls{"hide"}) << "withdrawn after the grant";

  // A running session when the Conductor goes (the window closed).
  Granted("Noa");
  Connected();
  indicator_->Take();
  conductor_.reset();
  EXPECT_EQ(indicator_->Take(), Calls{"hide"}) << "the Conductor's end";
}

TEST_F(SessionIndicatorTest, NeverShownForARequestDeniedOrWithdrawn) {
  conductor_->OnAccessRequested("Sam");
  conductor_->DenyAccess();
  conductor_->OnAccessRequested("Kim");
  conductor_->OnRequestWithdrawn("timeout");
  conductor_->WithdrawMouse();
  conductor_->Flush();
  for (const std::string& call : indicator_->Take())
    EXPECT_EQ(call, "hide") << "shown with no grant";
}

}  // namespace
}  // namespace deskhelp
