// The host's link to the server across drops: it always tries again (a
// server's normal close too), waits longer each time up to a bound, says why
// on each failure, and gets its room back with the server's key.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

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

constexpr char kKey[] = "Zk3u-Q9_vR2mX7pL0aBcDw";

class ServerLinkTest : public test::ScriptedClientTest {
 protected:
  // The next connection (within the first waits), handshaken.
  void Reaccept() {
    session_ = server_->Accept(5s);
    ASSERT_TRUE(session_) << "no new connection";
    ASSERT_TRUE(session_->Handshake());
  }
};

// However the server ends the connection, the host comes back and signs in.
TEST_F(ServerLinkTest, EveryServerSideEndIsTriedAgain) {
  client_->Connect("wss://localhost", server_->port(), "tester@host");
  ASSERT_NO_FATAL_FAILURE(Reaccept());
  ExpectText(R"(420["createRoom",""])");
  session_->Send(R"(430["100"])");
  ASSERT_TRUE(observer_.calls.WaitFor("signedIn:100", 3s));
  const struct {
    const char* what;
    std::function<void(ScriptedServer::Session&)> end;
  } ends[] = {
      {"a normal close frame", [](auto& s) { s.Close(1000, "bye"); }},
      {"going away", [](auto& s) { s.Close(1001, "restart"); }},
      {"the namespace closed", [](auto& s) { s.Send("41"); }},
      {"a TCP drop", [](auto& s) { s.Drop(); }},
  };
  int ack = 1;
  for (const auto& e : ends) {
    SCOPED_TRACE(e.what);
    size_t before = observer_.calls.size();
    e.end(*session_);
    ASSERT_TRUE(observer_.calls.WaitFor("disconnected", 3s, before));
    EXPECT_TRUE(client_->Started());
    ASSERT_NO_FATAL_FAILURE(Reaccept());
    const std::string room = std::to_string(100 + ack);
    ExpectText("42" + std::to_string(ack) + R"(["createRoom",""])");
    session_->Send("43" + std::to_string(ack) + "[\"" + room + "\"]");
    ASSERT_TRUE(observer_.calls.WaitFor("signedIn:" + room, 3s, before));
    ++ack;
  }
  EXPECT_EQ(observer_.problems.Texts()[0],
            "lost|localhost:" + std::to_string(server_->port()) + "|retry");
}

// The key from "roomKey" asks for the same room after a drop; a refusal, or
// a new id asked for meanwhile, makes a new room. The key is never logged.
TEST_F(ServerLinkTest, TheRoomIsResumedWithItsKeyOrMadeAnew) {
  client_->Connect("wss://localhost", server_->port(), "tester@host");
  ASSERT_NO_FATAL_FAILURE(Reaccept());
  ExpectText(R"(420["createRoom",""])");
  session_->Send(R"(430["111222333"])");
  session_->Send(std::string(R"(42["roomKey",")") + kKey + "\"]");
  ASSERT_TRUE(observer_.calls.WaitFor("signedIn:111222333", 3s));
  session_->Send(R"(4299["sync"])");  // the key has been read once this is answered
  ExpectText("4399[]");

  // Dropped: the same room again, granted.
  session_->Drop();
  ASSERT_NO_FATAL_FAILURE(Reaccept());
  ExpectText(std::string(R"(421["resumeRoom","111222333",")") + kKey + "\"]");
  size_t before = observer_.calls.size();
  session_->Send(R"(431[{"ok":true,"room":"111222333"}])");
  ASSERT_TRUE(observer_.calls.WaitFor("signedIn:111222333", 3s, before));
  EXPECT_EQ(client_->state(), ClientState::Ready);

  // Dropped again: the server no longer knows it, so a new room.
  session_->Drop();
  ASSERT_NO_FATAL_FAILURE(Reaccept());
  ExpectText(std::string(R"(422["resumeRoom","111222333",")") + kKey + "\"]");
  session_->Send(R"(432[{"ok":false,"error":"no such room"}])");
  ExpectText(R"(423["createRoom",""])");
  before = observer_.calls.size();
  session_->Send(R"(433["444555666"])");
  ASSERT_TRUE(observer_.calls.WaitFor("signedIn:444555666", 3s, before));

  // A key for the new room, then the person asks for a new id: that room is
  // not resumed after the next drop.
  session_->Send(std::string(R"(42["roomKey",")") + kKey + "2\"]");
  client_->CreateRoom();
  ExpectText(R"(424["createRoom",""])");
  session_->Send(R"(434["777888999"])");
  ASSERT_TRUE(observer_.calls.WaitFor("signedIn:777888999", 3s));
  session_->Drop();
  ASSERT_NO_FATAL_FAILURE(Reaccept());
  ExpectText(R"(425["createRoom",""])");

  // A key of the wrong form is ignored.
  session_->Send(R"(435["123123123"])");
  session_->Send(R"(42["roomKey","with space"])");
  session_->Send(R"(42["roomKey",7])");
  session_->Send(R"(4298["sync"])");
  ExpectText("4398[]");
  session_->Drop();
  ASSERT_NO_FATAL_FAILURE(Reaccept());
  ExpectText(R"(426["createRoom",""])");

  // A server that leaves the question unanswered: a new room after 5 s.
  session_->Send(R"(436["321321321"])");
  session_->Send(std::string(R"(42["roomKey",")") + kKey + "3\"]");
  session_->Send(R"(4297["sync"])");
  ExpectText("4397[]");
  session_->Drop();
  ASSERT_NO_FATAL_FAILURE(Reaccept());
  ExpectText(std::string(R"(427["resumeRoom","321321321",")") + kKey + "3\"]");
  std::optional<std::string> next = session_->NextText(8s);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, R"(428["createRoom",""])");
  session_->Send(R"(437[{"ok":true,"room":"321321321"}])");  // too late: ignored
  before = observer_.calls.size();
  session_->Send(R"(438["654654654"])");
  ASSERT_TRUE(observer_.calls.WaitFor("signedIn:654654654", 3s, before));
  EXPECT_FALSE(observer_.calls.WaitFor("signedIn:321321321", 300ms, before));

  client_.reset();
  EXPECT_EQ(ReadFile(log_file_).find(kKey), std::string::npos) << "the key was logged";
}

// The real server down (its port refusing), then back: the host says why,
// waits 1 s, 1.5 s, 2.25 s ... between attempts, puts the reason on the
// terminal once (ERROR) and in the log each time, and signs in once the
// server is back.
TEST_F(ServerLinkTest, RefusedThenBackWithGrowingWaits) {
  test::SignalingServer::Options options;
  options.certs = certs_;
  options.dir = dir_->path();
  test::SignalingServer server(options);
  ASSERT_TRUE(server.ok());
  const int port = server.port();
  server.Kill();
  const std::string log_before = ReadFile(log_file_);
  client_->Connect("wss://localhost", port, "tester@host");
  ASSERT_TRUE(observer_.calls.WaitFor("connecting", 5s, 1));  // the second attempt
  ASSERT_TRUE(observer_.calls.WaitFor("connecting", 5s, 4));  // the third
  const std::string problem = "refused|localhost:" + std::to_string(port) + "|retry";
  ASSERT_TRUE(observer_.problems.WaitFor(problem, 1s, 1));
  auto entries = observer_.calls.Entries();
  std::vector<std::chrono::milliseconds> waits;
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].text != "connecting") continue;
    waits.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(entries[i].at - entries[i - 1].at));
  }
  ASSERT_GE(waits.size(), 2u);
  EXPECT_GE(waits[0], 1000ms - 100ms);
  EXPECT_GE(waits[1], 1500ms - 100ms);  // longer than the first wait can be

  ASSERT_TRUE(server.Start(port));
  EXPECT_FALSE(observer_.calls.WaitFor("signedIn:", 20s, 0, true) == std::nullopt)
      << "not signed in after the server came back";
  std::string log = ReadFile(log_file_).substr(log_before.size());
  const std::string line = "Signaling server localhost:" + std::to_string(port) +
                           ": the connection was refused (is the server running?)";
  size_t errors = 0, warnings = 0;
  for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) {
    const size_t start = log.rfind('\n', at);
    const std::string head = log.substr(start == std::string::npos ? 0 : start, at - start);
    errors += head.find("ERROR") != std::string::npos;
    warnings += head.find("WARNING") != std::string::npos;
  }
  EXPECT_EQ(errors, 1u) << log;
  EXPECT_GE(warnings, 1u) << log;
  EXPECT_NE(log.find("Connected to the signaling server again"), std::string::npos);
}

}  // namespace
}  // namespace deskhelp
