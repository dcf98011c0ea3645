// PeerConnectionClient against the bundled Socket.IO 4 signaling server over
// real TLS, with a supporter played by a second Socket.IO client.
#include "signaling/peer_connection_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "signaling/tests/recording_observer.h"
#include "sio/socketio_client.h"
#include "testing/child_process.h"
#include "testing/recorder.h"
#include "testing/signaling_server.h"
#include "testing/temp_dir.h"

namespace deskhelp {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::Recorder;
using test::RecordingObserver;
using test::SignalingServer;

// Handed to the host in the ICE server data and then searched for in the host's log, where it must
// not appear.
constexpr char kTurnPassword[] = "turn-secret-8731";

// The supporter side, as the bundled server's README describes it.
class Supporter {
 public:
  explicit Supporter(int port, const std::string& host = "localhost") {
    client_.SetReconnectAttempts(0);
    // Each handler copies the pointer, not the text; that holds because the names are string
    // literals and outlive the loop. A message "hi" is recorded as "message:hi", and a missing or
    // non-string argument leaves the part after the colon empty.
    for (const char* event : {"accessGranted", "accessDenied", "message", "roomClosed"}) {
      client_.On(event, [this, event](const Json::Value& args) {
        events.Add(std::string(event) + ":" +
                   (args.empty() || !args[0].isString() ? "" : args[0].asString()));
      });
    }
    client_.Connect("wss://" + host + ":" + std::to_string(port));
  }
  void Join(const std::string& room, const std::string& name) {
    Json::Value args(Json::arrayValue);
    args.append(room);
    args.append(name);
    client_.Emit("joinRoom", args, [this](const Json::Value& ack) {
      events.Add("joined:" + (ack.empty() ? "" : ack[0]["ok"].toStyledString()));
    });
  }
  void Send(const std::string& text) {
    Json::Value args(Json::arrayValue);
    args.append(text);
    client_.Emit("message", args);
  }
  // Declared before client_ and therefore destroyed after it, so a handler that runs while the
  // client closes still has a live recorder to write to.
  Recorder events;

 private:
  socketio::Client client_;
};

// One directory, one set of certificates and one host log serve the whole suite, while the server
// and the client belong to a single test. StartServer has to run before Connect, which reads the
// port from server_.
class SignalingServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    certs_ = test::MakeCerts(dir_->path() + "/ca");
    test::TrustCa(certs_.ca);
    log_file_ = dir_->path() + "/host.log";
    log::SetFileSink(log_file_);
  }
  static void TearDownTestSuite() { delete dir_; }

  // Checked here because a fatal failure in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(certs_.cert.empty()) << "make-certs failed"; }
  void TearDown() override {
    // The client goes first, while its server still runs; the other order would look like a
    // dropped connection and start a retry.
    client_.reset();
    server_.reset();
  }

  // Empty certs stand for the suite's own. The ASSERT at the end returns from this helper alone,
  // so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void StartServer(std::vector<std::string> extra = {}, test::Certs certs = {},
                   const std::string& host = "127.0.0.1") {
    SignalingServer::Options options;
    options.certs = certs.cert.empty() ? certs_ : certs;
    options.host = host;
    options.extra_args = {"--trace", "--servers",
                          std::string(R"({"urls":["stun:127.0.0.1:3478","turn:127.0.0.1:3478"],)") +
                              R"("username":"turn-user","password":")" + kTurnPassword + R"("})"};
    options.extra_args.insert(options.extra_args.end(), extra.begin(), extra.end());
    options.stderr_file = server_log_ =
        dir_->path() + "/server-" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    server_ = std::make_unique<SignalingServer>(options);
    ASSERT_TRUE(server_->ok()) << "the signaling server did not start: " << ReadFile(server_log_);
  }

  void Connect(const std::string& server = "wss://localhost") {
    client_ = std::make_unique<PeerConnectionClient>();
    // Registered before Connect, which reports OnConnecting before it returns.
    client_->RegisterObserver(&observer_);
    client_->Connect(server, server_->port(), LocalPeerName());
  }

  // Waits for "signedIn:<room>" and returns the room.
  std::string WaitForRoom(size_t from = 0) {
    // A caller that expects a second sign-in passes a later start index, so that the first one is
    // not found again.
    auto index = observer_.calls.WaitFor("signedIn:", 10s, from, true);
    if (!index) return "";
    // "signedIn:" is 9 characters long, so "signedIn:0123456789" gives "0123456789". An empty
    // result means a timeout or an empty id; the tests treat both as failure.
    return observer_.calls.Texts()[*index].substr(9);
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline test::Certs certs_;
  static inline std::string log_file_;
  std::string server_log_;
  std::unique_ptr<SignalingServer> server_;
  RecordingObserver observer_;
  std::unique_ptr<PeerConnectionClient> client_;
};

// Follows one support session from sign-in to close, first through the observer's calls and then
// through the server's trace and the host's log.
TEST_F(SignalingServerTest, SupportSessionThroughTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Connect();
  std::string room = WaitForRoom();
  ASSERT_EQ(room.size(), 10u) << room;
  ASSERT_TRUE(std::all_of(room.begin(), room.end(), ::isdigit)) << room;
  EXPECT_EQ(client_->state(), ClientState::Ready);
  EXPECT_TRUE(client_->IsConnected());
  ASSERT_TRUE(observer_.calls.WaitFor(
      std::string("iceServer:[stun:127.0.0.1:3478,turn:127.0.0.1:3478]|turn-user|") + kTurnPassword,
      3s));

  Supporter supporter(server_->port());
  supporter.Join(room, "Alice");
  ASSERT_TRUE(observer_.calls.WaitFor("accessRequested:Alice", 5s));
  // Relayed only after the grant: this one is refused by the server.
  client_->SendSignalingMessage("before grant");
  client_->SendGrantAccess();
  ASSERT_TRUE(supporter.events.WaitFor("accessGranted:" + room, 5s));
  supporter.Send("{\"type\":\"offer\"}");
  ASSERT_TRUE(observer_.calls.WaitFor("message:{\"type\":\"offer\"}", 5s));
  client_->SendSignalingMessage("answer \"1\"\n");
  ASSERT_TRUE(supporter.events.WaitFor("message:answer \"1\"\n", 5s));
  // Only the exact text "BYE" may end the session. The two near misses must arrive as messages,
  // which the full call list below confirms.
  supporter.Send("BYE ");
  supporter.Send("bye");
  supporter.Send("BYE");
  ASSERT_TRUE(observer_.calls.WaitFor("peerDisconnected", 5s));
  // A short wait is enough: this text was sent before the answer on the same connection, so had it
  // been relayed it would already have arrived.
  EXPECT_FALSE(supporter.events.WaitFor("message:before grant", 10ms));

  EXPECT_TRUE(client_->Disconnect());
  // The second call finds started_ false and returns true without closing again, so the call list
  // holds a single "disconnected".
  EXPECT_TRUE(client_->Disconnect());
  ASSERT_TRUE(observer_.calls.WaitFor("disconnected", 5s));
  // Gives surplus reports time to arrive before the exact count is taken.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> calls = observer_.calls.Texts();
  // "servers" comes on connection, the room with the first acknowledgement.
  ASSERT_EQ(calls.size(), 9u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "connecting");
  // The 9 calls are "connecting", then the ICE server and the room in either order, then these
  // six; comparison therefore starts at index 3.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
            (std::vector<std::string>{"accessRequested:Alice", "message:{\"type\":\"offer\"}",
                                      "message:BYE ", "message:bye", "peerDisconnected",
                                      "disconnected"}));
  EXPECT_EQ(client_->state(), ClientState::Idle);
  EXPECT_FALSE(client_->IsConnected());

  // What the server received, in its trace.
  std::string trace = ReadFile(server_log_);
  // createRoom is sent with an acknowledgement callback and grantAccess without one, hence ack=yes
  // here and ack=no below.
  EXPECT_NE(trace.find(R"("createRoom" [""] ack=yes)"), std::string::npos) << trace;
  EXPECT_NE(trace.find(R"("grantAccess" [""] ack=no)"), std::string::npos);
  // "before grant" has 12 characters, while the later answer has 11, so this entry belongs to the
  // message sent before the grant.
  EXPECT_NE(trace.find(R"("message" ["<text 12 chars>"] ack=no)"), std::string::npos);
  EXPECT_NE(trace.find("refused message"), std::string::npos);  // the one before the grant
  EXPECT_NE(trace.find("(client namespace disconnect)"), std::string::npos)
      << "no DISCONNECT packet before the close";
  std::string log = ReadFile(log_file_);
  EXPECT_NE(log.find("] INFO: SocketIO closed\n"), std::string::npos);
  EXPECT_EQ(log.find(kTurnPassword), std::string::npos) << "password logged";
}

// Covers both ways a supporter can go, refused by the host or leaving after the grant, and then a
// change of room on the open connection.
TEST_F(SignalingServerTest, DenyAndSupporterLeaving) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Connect();
  std::string room = WaitForRoom();
  ASSERT_FALSE(room.empty());
  {
    // The block ends this supporter's connection before the second one joins the same room.
    Supporter first(server_->port());
    first.Join(room, "First");
    ASSERT_TRUE(observer_.calls.WaitFor("accessRequested:First", 5s));
    client_->SendDenyAccess();
    ASSERT_TRUE(first.events.WaitFor("accessDenied:" + room, 5s));
  }
  {
    Supporter second(server_->port());
    second.Join(room, "Second");
    ASSERT_TRUE(observer_.calls.WaitFor("accessRequested:Second", 5s));
    client_->SendGrantAccess();
    ASSERT_TRUE(second.events.WaitFor("accessGranted:" + room, 5s));
  }  // the granted supporter goes away: the server tells the host "BYE"
  ASSERT_TRUE(observer_.calls.WaitFor("peerDisconnected", 5s));
  // "RefreshId": a new room.
  size_t before = observer_.calls.size();
  client_->CreateRoom();
  std::string fresh = WaitForRoom(before);
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, room);
}

TEST_F(SignalingServerTest, AddressLiterals) {
  struct Case {
    std::string listen, url;
  };
  for (const Case& c : {Case{"127.0.0.1", "wss://127.0.0.1"}, Case{"::1", "wss://[::1]"}}) {
    SCOPED_TRACE(c.url);
    // Without this, WaitForRoom could find the sign-in of the round before and pass at once.
    observer_.calls.Clear();
    ASSERT_NO_FATAL_FAILURE(StartServer({}, {}, c.listen));
    Connect(c.url);
    EXPECT_FALSE(WaitForRoom().empty()) << client_->LastConnectionError();
    // Ends the client while its server is still there, before the next round replaces that server.
    client_.reset();
  }
}

TEST_F(SignalingServerTest, TlsRefusals) {
  test::Certs other_name = test::MakeCerts(dir_->path() + "/other-name", {"other.example"});
  test::Certs other_ca = test::MakeCerts(dir_->path() + "/other-ca");
  ASSERT_FALSE(other_name.cert.empty());
  ASSERT_FALSE(other_ca.cert.empty());
  // The other name's CA is trusted too, so that only the name is wrong.
  std::string bundle = dir_->path() + "/bundle.pem";
  {
    // The inner block closes the stream, so the bundle is completely written before TrustCa gets
    // its path.
    std::ofstream out(bundle);
    out << ReadFile(certs_.ca) << ReadFile(other_name.ca);
  }
  test::TrustCa(bundle);
  struct Case {
    const char* name;
    test::Certs certs;
    std::vector<std::string> args;
    const char* error;  // part of the reported reason
  };
  // Each row spoils one thing: the name on a certificate whose CA is trusted, then the CA, which
  // is not in the bundle, then the server's lowest TLS version with a good certificate.
  const Case cases[] = {
      {"certificate for another name", other_name, {}, "hostname mismatch"},
      {"untrusted CA", other_ca, {}, "unable to get local issuer certificate"},
      {"TLS 1.3 only", certs_, {"--tls-min", "TLSv1.3"}, "protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observer_.calls.Clear();
    ASSERT_NO_FATAL_FAILURE(StartServer(c.args, c.certs));
    Connect();
    // The failed attempt schedules the next one: OnDisconnected, never a room.
    ASSERT_TRUE(observer_.calls.WaitFor("disconnected", 10s));
    // The exact list depends on looking soon after the drop: the next attempt, due about 1 s
    // later, adds another "connecting".
    EXPECT_EQ(observer_.calls.Texts(), (std::vector<std::string>{"connecting", "disconnected"}));
    EXPECT_EQ(client_->state(), ClientState::Idle);
    std::string error = client_->LastConnectionError();
    EXPECT_NE(error.find("TLS handshake"), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Stops the retries before the next round clears the recorder and starts its own server.
    client_.reset();
  }
  // Puts back the CA that SetUpTestSuite chose, which later tests of the suite rely on.
  test::TrustCa(certs_.ca);
}

// The server is killed and comes back after 1 s on the same port; the first
// attempt follows 1 s after the drop; a grant emitted while down is sent
// after the next open.
TEST_F(SignalingServerTest, ReconnectionAfterServerRestart) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Connect();
  std::string first_room = WaitForRoom();
  ASSERT_FALSE(first_room.empty());

  server_->Kill();
  auto disconnected = observer_.calls.WaitFor("disconnected", 5s);
  ASSERT_TRUE(disconnected);
  // Sent while the link is down on purpose: SendGrantAccess has no state check, so the socket
  // client has to hold the event until the next open.
  client_->SendGrantAccess();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(server_->Restart());
  // The search starts at the drop because the list already has a "connecting" from the first
  // Connect.
  auto connecting = observer_.calls.WaitFor("connecting", 7s, *disconnected);
  ASSERT_TRUE(connecting);
  // The 10 s wait leaves time for a further attempt, should the server not be listening yet when
  // the first one is made.
  std::string second_room = WaitForRoom(*connecting);
  ASSERT_FALSE(second_room.empty());
  // A successful resume would report the first room again, so a different id shows that the host
  // went through CreateRoom.
  EXPECT_NE(second_room, first_room);

  std::vector<test::Recorder::Entry> entries = observer_.calls.Entries();
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(entries[*connecting].at -
                                                                      entries[*disconnected].at);
  // Accepts 700 to 1300 ms around the first retry delay of 1000 ms, measured between the two
  // recorded reports and not from the kill.
  EXPECT_GE(waited.count(), 1000 - 300);
  EXPECT_LE(waited.count(), 1000 + 300);
  std::string log = ReadFile(log_file_);
  EXPECT_NE(log.find("] INFO: SocketIO reconnecting\n"), std::string::npos);

  std::this_thread::sleep_for(300ms);
  std::string trace = ReadFile(server_log_);
  EXPECT_NE(trace.find(R"("grantAccess" [""] ack=no)"), std::string::npos)
      << "the grant emitted while down never reached the server";
}

TEST_F(SignalingServerTest, FrozenServerFoundByWatchdog) {
  // A plain Socket.IO 4 server with a 300 + 300 ms heartbeat, so that the
  // watchdog need not wait the bundled server's 45 s.
  test::ChildProcess server({"node",
                             test::SourceDir() + "/sio/tests/testing/short_heartbeat_server.js",
                             certs_.cert, certs_.key, "300", "300"});
  std::optional<std::string> line = server.ReadLine(10s);
  // rfind with position 0 tests the start of the line. "listening " is 10 characters long, so the
  // port number begins at index 10.
  ASSERT_TRUE(line && line->rfind("listening ", 0) == 0);
  int port = std::stoi(line->substr(10));
  client_ = std::make_unique<PeerConnectionClient>();
  client_->RegisterObserver(&observer_);
  client_->Connect("wss://localhost", port, LocalPeerName());
  ASSERT_FALSE(WaitForRoom().empty());
  std::this_thread::sleep_for(1s);  // several heartbeats answered
  // The two calls are "connecting" and the sign-in; a heartbeat wrongly judged as missed would
  // have added a "disconnected".
  EXPECT_EQ(observer_.calls.size(), 2u) << ::testing::PrintToString(observer_.calls.Texts());

  // A stopped process keeps its TCP connection open and sends no close, so the missing pings are
  // the only sign the client gets.
  server.Signal(SIGSTOP);
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(observer_.calls.WaitFor("disconnected", 5s));
  auto found = std::chrono::steady_clock::now() - stopped;
  // 600 ms without a ping, then at most the 2 s close handshake.
  EXPECT_LT(found, 4000ms);
  EXPECT_NE(client_->LastConnectionError().find("1008 Ping timeout"), std::string::npos)
      << client_->LastConnectionError();
  // A stopped process does not act on an ordinary termination signal until it is continued.
  server.Signal(SIGCONT);
}

// An observer whose sign-in report stays inside until the test lets it go.
class BlockingObserver : public RecordingObserver {
 public:
  void OnSignedIn(std::string room_id) override {
    {
      std::unique_lock lock(mutex_);
      inside_ = true;
      cv_.notify_all();
      // Waiting releases mutex_, so Release can take it, but the client's delivery lock stays held
      // because this call has not returned. That held lock is what RegisterObserver has to wait
      // for.
      cv_.wait(lock, [this] { return released_; });
    }
    RecordingObserver::OnSignedIn(room_id);
    // Set last, so that true means the whole report has run; atomic because the test reads it from
    // another thread.
    finished_ = true;
  }
  bool WaitUntilInside() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [this] { return inside_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    // Stays true once set, so a later sign-in report would pass without blocking.
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> finished_{false};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool inside_ = false;
  bool released_ = false;
};

TEST_F(SignalingServerTest, UnregisteringWaitsForAReportInFlight) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto observer = std::make_unique<BlockingObserver>();
  // Built by hand because the fixture's Connect would register observer_ instead of the blocking
  // one.
  client_ = std::make_unique<PeerConnectionClient>();
  client_->RegisterObserver(observer.get());
  client_->Connect("wss://localhost", server_->port(), LocalPeerName());
  ASSERT_TRUE(observer->WaitUntilInside());

  std::atomic<bool> unregistered{false};
  // Unregistering needs its own thread: it blocks until the report ends, and the report ends only
  // when this thread calls Release.
  std::thread owner([&] {
    client_->RegisterObserver(nullptr);
    unregistered = true;
  });
  // The report is still running: unregistering must not have returned.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(unregistered);
  observer->Release();
  owner.join();
  EXPECT_TRUE(observer->finished_);  // the report completed before unregistering returned
  observer.reset();                  // now safe to destroy
  // Later reports (a new room) find no observer.
  client_->CreateRoom();
  std::this_thread::sleep_for(300ms);
  client_.reset();
}

}  // namespace
}  // namespace deskhelp
