// Whole support sessions through the real shell: ClientHandler, Conductor,
// the engine and screen capture in this process with real Chromium showing
// a page that records its calls; the bundled signaling server over TLS; a
// Chromium supporter that joins through that server. The test grants access
// itself, as the page's command will.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "session/page_script.h"
#include "session/tests/session_threads.h"
#include "testing/signaling_server.h"
#include "testing/supporter.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/x_facts.h"
#include "ui/tests/host_fixture.h"
#include "ui/tests/session_support.h"
#include "ui/ui_origin.h"

namespace deskhelp::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned long WmState(unsigned long window) {
  XFacts facts;
  return static_cast<unsigned long>(facts.WmState(window));
}
unsigned long ActiveWindow() { return XFacts().ActiveWindow(); }
constexpr unsigned long kNormalState = XFacts::kNormalState;
constexpr unsigned long kIconicState = XFacts::kIconicState;

// Each hook adds an array of its name and arguments, so onAccessRequested("Sam") leaves
// ["onAccessRequested", "Sam"]. The list is never cleared and lives as long as the page.
const char kPage[] =
    "<!DOCTYPE html><title>Session test</title><body>session test</body><script>"
    "window.calls = [];"
    "for (const name of ['onSignedIn', 'onConnecting', 'onDisconnected', 'onPeerConnected',"
    "                    'onPeerDisconnected', 'onAccessRequested'])"
    "  window[name] = (...args) => { calls.push([name, ...args]); };"
    "</script>";

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The relative name works because ShellWorld has already moved into its own folder when it
    // runs this function.
    world_ = new ShellWorld([] { WriteZip("ui.qz", {{"index.html", kPage}}); }, kUiStartPage);
    // server_ and host_ are borrowed from world_ and are valid only until TearDownTestSuite
    // deletes it.
    server_ = world_->server.get();
    host_ = world_->host.get();
    ca_ = world_->ca;
    host_->WaitForScript("document.title === 'Session test'", 60s);
  }
  static void TearDownTestSuite() { delete world_; }
  // A fatal failure in SetUp keeps the test body from running, so the tests use host_ and server_
  // without checking them.
  void SetUp() override { ASSERT_TRUE(world_->ok()) << "X, the signaling server or the shell"; }

  Json::Value Calls() { return host_->Eval("calls"); }
  // Waits until the page heard `name` at least `count` times; the arguments
  // of the last such call.
  Json::Value WaitForCall(const std::string& name, int count = 1,
                          std::chrono::milliseconds timeout = 30s) {
    Json::Value found;
    WaitUntil(
        [&] {
          Json::Value calls = Calls();
          int seen = 0;
          for (const auto& call : calls)
            if (call[0].asString() == name) {
              ++seen;
              found = call;
            }
          return seen >= count;
        },
        timeout);
    return found;
  }
  int CountCalls(const std::string& name) {
    int seen = 0;
    for (const auto& call : Calls())
      if (call[0].asString() == name) ++seen;
    return seen;
  }
  std::shared_ptr<Conductor> GetConductor() {
    std::shared_ptr<Conductor> conductor;
    host_->OnUi([&] { conductor = host_->app()->handler->GetConductor(); });
    return conductor;
  }
  void Grant() {
    host_->OnUi([&] { host_->app()->handler->GetConductor()->GrantAccess(); });
  }
  std::string Room() {
    WaitForCall("onSignedIn", 1, 60s);
    Json::Value calls = Calls();
    std::string room;
    // The server's ids are ten digits; other texts come from the escaping
    // test.
    std::regex id("[0-9]{10}");
    for (const auto& c : calls)
      if (c[0].asString() == "onSignedIn" && std::regex_match(c[1].asString(), id))
        room = c[1].asString();
    return room;
  }

  // Joins, is granted and negotiates; the supporter decodes frames.
  void StartSession(SessionSupporter& supporter, const std::string& name) {
    ASSERT_TRUE(supporter.Start()) << "the supporter did not start";
    std::string room = Room();
    ASSERT_FALSE(room.empty());
    int requests = CountCalls("onAccessRequested");
    Json::Value arg;
    arg["room"] = room;
    arg["name"] = name;
    Json::Value joined = supporter.Call("join", arg);
    ASSERT_TRUE(joined["ok"].asBool()) << joined.toStyledString();
    ASSERT_EQ(WaitForCall("onAccessRequested", requests + 1)[1].asString(), name);
    Grant();
    ASSERT_FALSE(supporter.WaitFor("granted").isNull());
    Json::Value options;
    options["loopbackOnly"] = false;
    ASSERT_EQ(supporter.Call("start", options), Json::Value(true));
  }

  bool WaitForFrames(SessionSupporter& supporter, int frames) {
    return WaitUntil([&] { return supporter.Call("stats")["framesDecoded"].asInt() >= frames; },
                     60s);
  }

  static ShellWorld* world_;
  static SignalingServer* server_;
  static Host* host_;
  static std::string ca_;
};

ShellWorld* SessionTest::world_;
SignalingServer* SessionTest::server_;
Host* SessionTest::host_;
std::string SessionTest::ca_;

TEST_F(SessionTest, AGrantedSupporterSeesTheScreen) {
  SessionSupporter supporter(server_->port(), ca_);
  // A minimised window comes back for the request, and is the active one.
  const unsigned long window = host_->WindowHandle();
  ASSERT_NE(window, 0u);
  host_->OnUi([&] { host_->app()->window->Minimize(); });
  ASSERT_TRUE(WaitUntil([&] { return WmState(window) == kIconicState; }, 10s));
  ASSERT_NO_FATAL_FAILURE(StartSession(supporter, "Sam"));
  EXPECT_TRUE(WaitUntil([&] { return WmState(window) == kNormalState; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return ActiveWindow() == window; }, 10s))
      << "active " << ActiveWindow() << ", ours " << window;

  ASSERT_FALSE(WaitForCall("onPeerConnected").isNull());
  ASSERT_TRUE(WaitForFrames(supporter, 10)) << supporter.Call("stats").toStyledString();

  // The host's first text is its answer, written by the styled writer, and
  // its second its own offer; candidates only after the answer.
  std::vector<std::string> texts = supporter.HostTexts();
  ASSERT_GE(texts.size(), 2u);
  Json::Value answer;
  ASSERT_TRUE(Json::Reader().parse(texts[0], answer));
  EXPECT_EQ(answer["type"].asString(), "answer");
  EXPECT_EQ(texts[0], Json::StyledWriter().write(answer));
  EXPECT_EQ(texts[0].rfind("{\n   \"sdp\" : \"v=0\\r\\n", 0), 0u) << texts[0];
  // The rest: the host's own offer once, and candidates.
  int offers = 0;
  int host_candidates = 0;
  for (size_t i = 1; i < texts.size(); ++i) {
    Json::Value text;
    ASSERT_TRUE(Json::Reader().parse(texts[i], text));
    if (text.isMember("type")) {
      EXPECT_EQ(text["type"].asString(), "offer");
      EXPECT_EQ(texts[i], Json::StyledWriter().write(text));
      ++offers;
      continue;
    }
    EXPECT_TRUE(text.isMember("candidate") && text.isMember("sdpMLineIndex") &&
                text.isMember("sdpMid"))
        << texts[i];
    ++host_candidates;
  }
  EXPECT_EQ(offers, 1);
  Json::Value stats = supporter.Call("stats");
  EXPECT_GT(host_candidates, 0);
  EXPECT_GT(stats["sentCandidates"].asInt(), 0);
  EXPECT_EQ(stats["signalingState"].asString(), "stable");

  // The painted patches are there in the decoded picture.
  Json::Value points(Json::arrayValue);
  for (const Patch& p : kPatches) {
    Json::Value point(Json::arrayValue);
    point.append(static_cast<int>(p.fx * stats["videoWidth"].asInt()));
    point.append(static_cast<int>(p.fy * stats["videoHeight"].asInt()));
    points.append(point);
  }
  Json::Value colours = supporter.Call("sample", points);
  ASSERT_EQ(colours.size(), 2u) << colours.toStyledString();
  for (int i = 0; i < 2; ++i) {
    const unsigned rgb = kPatches[i].rgb;
    const int want[3] = {int(rgb >> 16), int((rgb >> 8) & 0xFF), int(rgb & 0xFF)};
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(colours[i][c].asInt(), want[c], 24) << "patch " << i << " channel " << c;
  }

  // The supporter ends it: BYE tears down, the grant goes with it.
  const int disconnects = CountCalls("onPeerDisconnected");
  supporter.Call("bye");
  ASSERT_FALSE(WaitForCall("onPeerDisconnected", disconnects + 1).isNull());
  EXPECT_TRUE(WaitUntil([] { return SessionThreads() == 0; }, 10s));
  EXPECT_FALSE(GetConductor()->GetState().access_granted);
}

TEST_F(SessionTest, DisconnectPeerTellsTheSupporterAndTearsDown) {
  SessionSupporter supporter(server_->port(), ca_);
  ASSERT_NO_FATAL_FAILURE(StartSession(supporter, "Kim"));
  ASSERT_TRUE(WaitForFrames(supporter, 1));
  const int disconnects = CountCalls("onPeerDisconnected");
  host_->OnUi([&] { host_->app()->handler->GetConductor()->DisconnectPeer(); });
  EXPECT_FALSE(supporter.WaitFor("host-bye").isNull());
  EXPECT_FALSE(WaitForCall("onPeerDisconnected", disconnects + 1).isNull());
  EXPECT_EQ(SessionThreads(), 0);  // DisconnectPeer returns with the session gone
}

TEST_F(SessionTest, TeardownInTheMiddleOfNegotiation) {
  SessionSupporter supporter(server_->port(), ca_);
  ASSERT_NO_FATAL_FAILURE(StartSession(supporter, "Lee"));
  // As soon as the offer has built the connection, while it is being
  // answered and candidates are on their way.
  auto conductor = GetConductor();
  ASSERT_TRUE(WaitUntil([&] { return conductor->GetState().peer_connection; }, 20s));
  host_->OnUi([&] { host_->app()->handler->GetConductor()->DisconnectPeer(); });
  GetConductor()->Flush();
  EXPECT_TRUE(WaitUntil([] { return SessionThreads() == 0; }, 10s));
  EXPECT_FALSE(GetConductor()->GetState().peer_connection);
}

TEST_F(SessionTest, PageGetsEveryTextExactlyAsOneString) {
  const std::string texts[] = {"it's",
                               "say \"hi\"",
                               "back\\slash",
                               "two\nlines\r",
                               "a\xE2\x80\xA8"
                               "b\xE2\x80\xA9"
                               "c",
                               "</script><script>window.injected = 1</script>",
                               "'); window.injected = 1; ('",
                               "\xF0\x9F\x98\x80 emoji",
                               ""};
  // The server's own sign-in first: coming in among the texts below, it
  // would shift the counts.
  ASSERT_FALSE(Room().empty());
  auto conductor = GetConductor();
  for (const std::string& text : texts) {
    conductor->OnSignedIn(text);
    conductor->OnAccessRequested(text);
  }
  conductor->Flush();
  ASSERT_TRUE(WaitUntil([&] { return CountCalls("onAccessRequested") >= 9; }, 20s));
  Json::Value calls = Calls();
  std::vector<std::string> signed_in, requested;
  for (const auto& call : calls) {
    ASSERT_LE(call.size(), 2u);
    if (call[0].asString() == "onSignedIn") signed_in.push_back(call[1].asString());
    if (call[0].asString() == "onAccessRequested") requested.push_back(call[1].asString());
  }
  ASSERT_GE(signed_in.size(), 9u);
  ASSERT_GE(requested.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(signed_in[signed_in.size() - 9 + i], texts[i]);
    EXPECT_EQ(requested[requested.size() - 9 + i], texts[i]);
  }
  EXPECT_TRUE(host_->Eval("window.injected === undefined").asBool());

  // Text that is not UTF-8 (a lone surrogate from a server, a stray byte)
  // arrives with replacement characters and breaks nothing.
  conductor->OnSignedIn(
      "\xED\xA0\x80"
      "x\xFF");
  conductor->OnSignedIn("after");
  conductor->Flush();
  Json::Value last = WaitForCall("onSignedIn", static_cast<int>(signed_in.size()) + 2, 20s);
  EXPECT_EQ(last[1].asString(), "after");
}

TEST_F(SessionTest, LoopbackRunsTheMediaPathWithNothingSentToTheSupporter) {
  SessionSupporter supporter(server_->port(), ca_);
  ASSERT_TRUE(supporter.Start());
  const std::string room = Room();
  Json::Value arg;
  arg["room"] = room;
  arg["name"] = "Loop";
  ASSERT_TRUE(supporter.Call("join", arg)["ok"].asBool());
  ASSERT_FALSE(WaitForCall("onAccessRequested").isNull());
  Grant();
  ASSERT_FALSE(supporter.WaitFor("granted").isNull());
  supporter.Call("raw", Json::Value("{\"type\":\"offer-loopback\"}"));
  auto conductor = GetConductor();
  EXPECT_TRUE(WaitUntil([&] { return conductor->GetState().loopback_frames >= 10; }, 30s))
      << conductor->GetState().loopback_frames << " frames";
  EXPECT_TRUE(conductor->GetState().loopback);
  EXPECT_TRUE(supporter.HostTexts().empty());
  supporter.Call("bye");
  EXPECT_TRUE(WaitUntil([] { return SessionThreads() == 0; }, 10s));
  EXPECT_FALSE(conductor->GetState().loopback);
}

// The server goes during a session: the session goes on (its media do not
// pass the server), the host signs in again in a new room when the server is
// back, and the person's End still ends the session.
TEST_F(SessionTest, LostSignalingLeavesTheSessionOnAndTheHostComesBackInANewRoom) {
  SessionSupporter supporter(server_->port(), ca_);
  ASSERT_NO_FATAL_FAILURE(StartSession(supporter, "Ana"));
  ASSERT_TRUE(WaitForFrames(supporter, 1));
  const std::string room = Room();
  const int signed_in = CountCalls("onSignedIn");
  const int disconnected = CountCalls("onDisconnected");
  const int ended = CountCalls("onPeerDisconnected");
  server_->Kill();
  EXPECT_FALSE(WaitForCall("onDisconnected", disconnected + 1).isNull());
  EXPECT_TRUE(GetConductor()->GetState().peer_connection);
  EXPECT_TRUE(GetConductor()->GetState().access_granted);
  const int frames = supporter.Call("stats")["framesDecoded"].asInt();
  EXPECT_TRUE(WaitForFrames(supporter, frames + 5)) << "the video stopped with the server";
  ASSERT_TRUE(server_->Start(server_->port()));
  ASSERT_FALSE(WaitForCall("onSignedIn", signed_in + 1, 30s).isNull());
  EXPECT_GE(CountCalls("onConnecting"), 1);
  EXPECT_NE(Room(), room);
  EXPECT_TRUE(GetConductor()->GetState().peer_connection);
  EXPECT_EQ(CountCalls("onPeerDisconnected"), ended);
  host_->OnUi([&] { host_->app()->handler->GetConductor()->DisconnectPeer(); });
  EXPECT_EQ(SessionThreads(), 0);
}

// A suite of its own, so a shell of its own: it closes the window.
class WindowClosingSessionTest : public SessionTest {};

TEST_F(WindowClosingSessionTest, ClosingTheWindowMidSessionEndsCleanly) {
  SessionSupporter supporter(server_->port(), ca_);
  ASSERT_NO_FATAL_FAILURE(StartSession(supporter, "Max"));
  ASSERT_TRUE(WaitForFrames(supporter, 1));
  EXPECT_TRUE(host_->Close());
  EXPECT_FALSE(supporter.WaitFor("host-bye", 10s).isNull());
  EXPECT_EQ(SessionThreads(), 0);
}

}  // namespace
}  // namespace deskhelp::test
