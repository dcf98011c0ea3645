// The Conductor with a real signaling client signed in to the bundled
// server: a session the engine cannot build ends, and the host stays signed
// in (it once disconnected for good while its window said it was retrying).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "rtc/tests/test_support.h"
#include "session/conductor.h"
#include "session/tests/recording_browser.h"
#include "session/tests/session_threads.h"
#include "testing/signaling_server.h"
#include "testing/temp_dir.h"
#include "testing/x_server.h"

namespace deskhelp {
namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ServerConnectionTest, ASessionThatCannotBeBuiltLeavesTheHostSignedIn) {
  std::unique_ptr<test::Xvfb> xvfb = test::Xvfb::Start(640, 480);
  ASSERT_TRUE(xvfb) << "Xvfb did not start";
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  test::TempDir dir;
  test::SignalingServer server(dir.path());
  ASSERT_TRUE(server.ok());
  test::TrustCa(server.ca());
  rtcengine::InitializeSSL();
  {
    PeerConnectionClient client;
    auto browser = std::make_shared<test::RecordingBrowser>();
    auto conductor = Conductor::Create(&client, browser);
    conductor->StartSignaling("wss://localhost", server.port());
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& call : browser->Calls())
            if (call.rfind("onSignedIn('", 0) == 0) return true;
          return false;
        },
        10s));
    conductor->GrantAccess();
    {
      // As on a system without the WebRTC plugin.
      test::MissingElement missing("webrtcbin");
      ASSERT_TRUE(missing.removed());
      conductor->OnSignalingMessage("{}");
      conductor->Flush();
    }
    browser->Clear();
    // Past the first retry's wait: a client that was closed is not back.
    std::this_thread::sleep_for(1500ms);
    conductor->Flush();
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.state(), ClientState::Ready);
    EXPECT_FALSE(conductor->GetState().access_granted);
    EXPECT_FALSE(conductor->GetState().peer_connection);
    EXPECT_TRUE(browser->Calls().empty()) << ::testing::PrintToString(browser->Calls());
    conductor.reset();
  }
  rtcengine::CleanupSSL();
  EXPECT_EQ(test::SessionThreads(), 0);
}

}  // namespace
}  // namespace deskhelp
