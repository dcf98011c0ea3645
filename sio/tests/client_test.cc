// The Socket.IO client against a scripted TLS WebSocket server: exact
// packets, heartbeat, closes, and a hostile server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "sio/socketio_client.h"
#include "sio/tests/testing/scripted_server.h"
#include "testing/recorder.h"
#include "testing/signaling_server.h"
#include "testing/temp_dir.h"

namespace deskhelp::socketio {
namespace {

using deskhelp::test::Recorder;
using deskhelp::test::ScriptedServer;
using Frame = ScriptedServer::Frame;
using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new deskhelp::test::TempDir;
    certs_ = deskhelp::test::MakeCerts(dir_->path());
    deskhelp::test::TrustCa(certs_.ca);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    // A fatal failure here keeps the test body from running, but TearDown still runs; its resets
    // cope with pointers that were never set.
    ASSERT_FALSE(certs_.cert.empty()) << "make-certs failed";
    server_ = std::make_unique<ScriptedServer>(certs_.cert, certs_.key);
    MakeClient();
  }

  // The old client must go before the record is cleared: its destructor can still cause a "closed
  // ..." entry, which would otherwise become the first entry of the new client's record.
  void MakeClient() {
    client_.reset();
    events_.Clear();
    client_ = std::make_unique<Client>();
    // With delay and maximum both at 100 the wait is min(100 * 1.5^n, 100) = 100 for every n, so
    // tests can expect "scheduled n 100". With a higher maximum, n = 1 would give 150.
    client_->SetReconnectDelay(100);
    client_->SetReconnectDelayMax(100);
    client_->SetOpenListener([this] { events_.Add("open"); });
    client_->SetFailListener([this] { events_.Add("fail"); });
    client_->SetReconnectingListener([this] { events_.Add("reconnecting"); });
    client_->SetReconnectListener([this](unsigned attempts, unsigned delay) {
      events_.Add("scheduled " + std::to_string(attempts) + " " + std::to_string(delay));
    });
    client_->SetCloseListener([this](const CloseReason& reason) {
      events_.Add("closed " + std::to_string(reason.code) + " " + reason.reason);
    });
  }
  // The client has to be reset by hand and first. Its destructor joins the network thread, whose
  // listeners write to events_, and events_ is declared last, so plain member destruction would
  // destroy it before the client.
  void TearDown() override {
    client_.reset();
    session_.reset();
    server_.reset();
  }

  std::string Url() const { return "wss://localhost:" + std::to_string(server_->port()); }

  // Connects and completes the Engine.IO and namespace handshakes.
  void ConnectAndHandshake(int ping_interval = 25000, int ping_timeout = 20000,
                           long max_payload = 1000000) {
    client_->Connect(Url());
    session_ = server_->Accept(5s);
    // A fatal assertion leaves only this helper, not the test. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with a null session_.
    ASSERT_TRUE(session_);
    ASSERT_TRUE(session_->Handshake(ping_interval, ping_timeout, max_payload));
    ASSERT_TRUE(events_.WaitFor("open", 5s));
    // A round trip, so that the namespace CONNECT has surely been handled.
    session_->Send(R"(4299["sync"])");
    // Nothing is bound to "sync", yet its id 99 is answered with an empty array. Reading that
    // answer here keeps it from being taken for the first frame the test itself expects.
    ExpectText("4399[]");
  }

  // The next frame must be the text `expected`.
  void ExpectText(const std::string& expected) {
    std::optional<Frame> frame = session_->Next(3s);
    ASSERT_TRUE(frame) << "nothing received, expected " << expected;
    EXPECT_EQ(frame->kind, Frame::kText) << frame->data;
    EXPECT_EQ(frame->data, expected);
  }

  // Nothing arrives within `wait`.
  void ExpectSilence(std::chrono::milliseconds wait = 300ms) {
    std::optional<Frame> frame = session_->Next(wait);
    // The message is built only when the check fails, which is when a frame is present, so the
    // dereference never meets an empty optional. A closed connection also counts as a frame here.
    EXPECT_FALSE(frame) << "unexpected frame: " << frame->data;
  }

  static Json::Value Args(std::initializer_list<Json::Value> values) {
    Json::Value array(Json::arrayValue);
    for (const Json::Value& v : values) array.append(v);
    return array;
  }

  static inline deskhelp::test::TempDir* dir_ = nullptr;
  static inline deskhelp::test::Certs certs_;
  std::unique_ptr<ScriptedServer> server_;
  std::shared_ptr<ScriptedServer::Session> session_;
  std::unique_ptr<Client> client_;
  Recorder events_;
};

// Follows one connection through its stages: emits held before connecting, the HTTP request, the
// open packet, the namespace CONNECT, acknowledgements in both directions and the heartbeat. Each
// stage builds on the one before, so the order of the steps matters.
TEST_F(ClientTest, HandshakeRequestAndHeldEmits) {
  // Emitted before anything is connected: held, then sent in order.
  client_->Emit("first", Args({"a"}));
  Recorder acks;
  client_->Emit("second", Args({""}),
                [&](const Json::Value& args) { acks.Add(args.toStyledString()); });
  client_->Connect(Url());
  session_ = server_->Accept(5s);
  ASSERT_TRUE(session_);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  const std::string prefix = "/signaling/?EIO=4&transport=websocket&t=";
  std::string target = session_->target();
  // This has to be fatal: substr(0, n) accepts a target shorter than n, but the
  // substr(prefix.size()) that follows would throw on one.
  ASSERT_EQ(target.substr(0, prefix.size()), prefix) << target;
  std::string seconds = target.substr(prefix.size());
  // all_of is true for an empty range, so emptiness needs its own check. Both checks come before
  // stoll, which throws when it finds no number.
  ASSERT_FALSE(seconds.empty());
  ASSERT_TRUE(std::all_of(seconds.begin(), seconds.end(), ::isdigit)) << target;
  EXPECT_LE(std::abs(std::stoll(seconds) - now), 5);
  EXPECT_EQ(session_->host_header(), "localhost:" + std::to_string(server_->port()));
  EXPECT_FALSE(session_->has_header("User-Agent"));

  // Nothing before the open packet; "40" right after it; events only after
  // the server's CONNECT.
  ExpectSilence(200ms);
  session_->Send(
      R"(0{"sid":"s1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
  ExpectText("40");
  ASSERT_TRUE(events_.WaitFor("open", 3s));
  EXPECT_TRUE(client_->Opened());
  // The Engine.IO session is open at this point but the namespace is not, so Opened() is true and
  // this emit is still held. Null arguments give a packet with the name alone, ["third"].
  client_->Emit("third", Json::Value());
  ExpectSilence(200ms);
  // CONNECT releases the three held events in emit order. Only "second" has a callback, so it
  // alone carries an id, and ids start at 0: 4 (message), 2 (event), 0 (id) gives the prefix 420.
  // The server's later 430 answers that id.
  session_->Send(R"(40{"sid":"x"})");
  ExpectText(R"(42["first","a"])");
  ExpectText(R"(420["second",""])");
  ExpectText(R"(42["third"])");

  // Acknowledgement of ours, then events from the server with and without a
  // request for one.
  session_->Send(R"(430["room-1",2])");
  ASSERT_TRUE(acks.WaitForCount(1, 3s));
  EXPECT_EQ(acks.Texts()[0], "[\n\t\"room-1\",\n\t2\n]\n");
  Recorder received;
  client_->On("hello", [&](const Json::Value& args) { received.Add(args.toStyledString()); });
  // Digits after the event type ask for an acknowledgement: 42 with id 15 is answered by 43 with
  // id 15. The next packet shows that an event without a handler is acknowledged too.
  session_->Send(R"(4215["hello","x"])");
  ExpectText("4315[]");
  session_->Send(R"(4216["unknown"])");
  ExpectText("4316[]");
  session_->Send(R"(42["hello"])");
  // Two calls, not three: "unknown" reaches no handler. The event without an id is delivered as
  // well, and its missing arguments arrive as an empty array rather than null.
  ASSERT_TRUE(received.WaitForCount(2, 3s));
  EXPECT_EQ(received.Texts()[0], "[\n\t\"x\"\n]\n");
  EXPECT_EQ(received.Texts()[1], "[]\n");

  // Heartbeat runs server to client only.
  session_->Send("2");
  ExpectText("3");
  ExpectSilence(300ms);
}

// Pins the order on the wire: the event emitted just before Close, then the namespace DISCONNECT
// (41), then the close frame. The close listener gets the same code and reason as the server.
TEST_F(ClientTest, CloseSendsDisconnectThenNormalClose) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndHandshake());
  client_->Emit("last", Args({"BYE"}));
  client_->Close(1000, "End by user");
  ExpectText(R"(42["last","BYE"])");
  ExpectText("41");
  std::optional<Frame> frame = session_->Next(3s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, Frame::kClosed);
  EXPECT_EQ(frame->close_code, 1000);
  EXPECT_EQ(frame->data, "End by user");
  ASSERT_TRUE(events_.WaitFor("closed 1000 End by user", 3s));
  EXPECT_FALSE(client_->Opened());
  // Final: no reconnection.
  EXPECT_FALSE(server_->Accept(400ms));
  EXPECT_FALSE(events_.WaitFor("scheduled", 10ms, 0, true));
}

// How each way of losing the connection is reported: each schedules a
// reconnection, which then connects again; a server's normal close too (only
// our own Close is final).
TEST_F(ClientTest, ServerSideEnds) {
  struct Case {
    const char* name;
    std::function<void(ScriptedServer::Session&)> end;
    const char* expected;   // first listener call afterwards
    int client_close_code;  // close frame the client sends (0: none expected to be checked)
  };
  const Case cases[] = {
      {"normal close frame", [](auto& s) { s.Close(1000, "bye"); }, "scheduled 0 100", 0},
      {"going away", [](auto& s) { s.Close(1001, "restart"); }, "scheduled 0 100", 0},
      {"tcp drop", [](auto& s) { s.Drop(); }, "scheduled 0 100", 0},
      {"engine.io close packet", [](auto& s) { s.Send("1"); }, "scheduled 0 100", 0},
      {"namespace disconnect", [](auto& s) { s.Send("41"); }, "scheduled 0 100", 0},
      {"namespace refused", [](auto& s) { s.Send(R"(44{"message":"no"})"); }, "scheduled 0 100",
       1008},
      {"invalid UTF-8 text", [](auto& s) { s.Send("42[\"probe\",\"\xff\"]"); }, "scheduled 0 100",
       1007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClient();
    ASSERT_NO_FATAL_FAILURE(ConnectAndHandshake());
    c.end(*session_);
    ASSERT_TRUE(events_.WaitForCount(2, 4s));
    EXPECT_EQ(events_.Texts()[1], c.expected);
    if (c.client_close_code) {
      std::optional<Frame> frame;
      while ((frame = session_->Next(2s)) && frame->kind != Frame::kClosed) {
      }
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->close_code, c.client_close_code);
    }
    if (std::string(c.expected).rfind("scheduled", 0) == 0) {
      ASSERT_TRUE(events_.WaitFor("reconnecting", 2s));
      auto next = server_->Accept(3s);
      ASSERT_TRUE(next) << "no reconnection";
      session_ = next;
      ASSERT_TRUE(session_->Handshake());
      ASSERT_TRUE(events_.WaitFor("open", 3s, 2));
    }
    client_.reset();
    session_.reset();
  }
}

// An open packet with valid JSON but no sid does not make a session. The client closes with 1008,
// never calls the open listener, and treats the attempt as failed, so a retry is scheduled.
TEST_F(ClientTest, MissingSidIsAHandshakeError) {
  client_->Connect(Url());
  session_ = server_->Accept(5s);
  ASSERT_TRUE(session_);
  session_->Send(R"(0{"pingInterval":25000})");
  std::optional<Frame> frame = session_->Next(3s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, Frame::kClosed);
  EXPECT_EQ(frame->close_code, 1008);
  EXPECT_EQ(frame->data, "Handshake error");
  EXPECT_TRUE(events_.WaitFor("scheduled 0 100", 3s));
  EXPECT_FALSE(events_.WaitFor("open", 10ms));
}

TEST_F(ClientTest, WatchdogClosesWhenServerPingsStop) {
  // 300 ms interval plus 300 ms timeout gives a limit of 600 ms without a ping. Three pings 250 ms
  // apart last 750 ms in total, which the connection survives only if each ping restarts the wait.
  ASSERT_NO_FATAL_FAILURE(ConnectAndHandshake(300, 300));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {  // pings keep it alive past the 600 ms limit
    std::this_thread::sleep_for(250ms);
    session_->Send("2");
    ExpectText("3");
  }
  std::optional<Frame> frame;
  while ((frame = session_->Next(3s)) && frame->kind != Frame::kClosed) {
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->close_code, 1008);
  EXPECT_EQ(frame->data, "Ping timeout");
  // The last ping is sent no earlier than 750 ms after the start and the limit runs 600 ms from
  // there, so the close is due at 1350 ms or later; 50 ms are allowed for timer tolerance.
  EXPECT_GE(elapsed, 750ms + 600ms - 50ms);
  EXPECT_TRUE(events_.WaitFor("scheduled 0 100", 3s));
}

TEST_F(ClientTest, FailedAttemptsRetryUntilTheLimit) {
  // The limit counts reconnections, not the first attempt, so 2 allows three attempts in all.
  client_->SetReconnectAttempts(2);
  // A port where nothing listens: take one from a server that then goes.
  int port;
  {
    ScriptedServer gone(certs_.cert, certs_.key);
    port = gone.port();
  }
  client_->Connect("wss://localhost:" + std::to_string(port));
  ASSERT_TRUE(events_.WaitFor("fail", 5s));
  // The fail listener runs once, after the last attempt; earlier failures show up only as
  // "scheduled". Its first number counts the reconnections already made, hence 0 and then 1.
  EXPECT_EQ(events_.Texts(), (std::vector<std::string>{"scheduled 0 100", "reconnecting",
                                                       "scheduled 1 100", "reconnecting", "fail"}));
  EXPECT_NE(client_->LastError().find("cannot connect"), std::string::npos) << client_->LastError();
}

TEST_F(ClientTest, UnusableUrlFailsAtOnce) {
  // In order: no scheme, empty host, negative port, port above 65535, unclosed IPv6 bracket, wrong
  // scheme, and more than one colon outside brackets.
  for (const char* url : {"localhost:443", "wss://:443", "wss://host:-1", "wss://host:99999",
                          "wss://[::1", "ftp://host:21", "wss://a:b:c"}) {
    SCOPED_TRACE(url);
    events_.Clear();
    client_->Connect(url);
    ASSERT_TRUE(events_.WaitForCount(1, 3s));
    // "fail" alone means that no reconnection was scheduled: repeating the attempt could not make
    // such a URL usable.
    EXPECT_EQ(events_.Texts(), std::vector<std::string>{"fail"});
  }
}

TEST_F(ClientTest, OutgoingOverMaxPayloadIsDropped) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndHandshake(25000, 20000, 100));
  // The packet would be 212 characters, 12 for 42["big",""] and 200 for the text, against a limit
  // of 100. It is dropped without closing the connection, and the 15-character packet after it
  // still goes out.
  client_->Emit("big", Args({std::string(200, 'x')}));
  client_->Emit("small", Args({"y"}));
  ExpectText(R"(42["small","y"])");
  EXPECT_TRUE(client_->Opened());
}

// A hostile server: nothing it sends may crash the client, make it answer
// what it should not, or stop it from handling the next good packet.
TEST_F(ClientTest, HostileServer) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndHandshake());
  Recorder probes;
  client_->On("probe", [&](const Json::Value& args) { probes.Add(args.toStyledString()); });
  // Balanced brackets 50,000 levels deep: well-formed JSON that would exhaust the stack of a
  // reader recursing without a depth limit.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  // Mixes broken JSON, wrong argument types, an acknowledgement for an id not waiting (99),
  // another namespace, binary packets, an id too big for 64 bits, a second open packet and
  // unexpected Engine.IO types. None of them may be acknowledged, even those that carry an id.
  const std::vector<std::string> junk = {
      "",
      "9",
      "x",
      "4",
      "42",
      "42{",
      "42[]",
      "42[1]",
      R"(42["probe")",
      R"(42["probe"]])",
      R"(42{"probe":1})",
      "43[]",
      R"(43x["a"])",
      "4399[\"stale ack\"]",
      R"(4/other,3["probe"])",
      R"(4/other,["probe"])",
      R"(451-["probe",{"_placeholder":true,"num":0}])",
      R"(4699-[])",
      R"(4299999999999999999999999["probe"])",
      "42[\"probe\"," + deep + "]",
      "0{\"sid\":\"again\"}",
      "5",
      "6",
      "3",
      "3probe",
      "47",
      std::string("42[\"probe\",\"a\0b\"]", 18),
      R"(42["probe","\ud800"])",
  };
  for (const std::string& packet : junk) session_->Send(packet);
  // Binary frames are ignored whatever they hold: the second would be a valid "probe" event as
  // text, yet "binary" must not appear among the probes.
  session_->SendBinary(std::string("\x04\x00\x01\x02", 4));
  session_->SendBinary("42[\"probe\",\"binary\"]");
  session_->Send(R"(4277["probe","good"])");
  // The only answer: the acknowledgement of the good probe.
  std::vector<std::string> answers;
  std::optional<Frame> frame;
  while ((frame = session_->Next(800ms))) answers.push_back(frame->data);
  EXPECT_EQ(answers, std::vector<std::string>{"4377[]"});
  ASSERT_TRUE(probes.WaitFor("[\n\t\"good\"\n]\n", 2s, 0));
  // Of the junk, the string with a raw NUL in it gets through (the JSON
  // reader allows control characters in strings), and the lone surrogate as
  // U+FFFD.
  EXPECT_EQ(probes.Texts(),
            (std::vector<std::string>{"[\n\t\"a\\u0000b\"\n]\n", "[\n\t\"\\ufffd\"\n]\n",
                                      "[\n\t\"good\"\n]\n"}));
  EXPECT_TRUE(client_->Opened());
  // A single "open" also shows that the repeated open packet in the junk did not start another
  // session.
  EXPECT_EQ(events_.Texts(), std::vector<std::string>{"open"});
  client_.reset();  // its handler refers to `probes`
}

TEST_F(ClientTest, IncomingOverLimitClosesAndReconnects) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndHandshake());
  // 2 << 20 is 2,097,152, so this one text message exceeds what the client accepts.
  session_->Send("42[\"probe\",\"" + std::string(2 << 20, 'x') + "\"]");
  std::optional<Frame> frame;
  while ((frame = session_->Next(5s)) && frame->kind != Frame::kClosed) {
  }
  ASSERT_TRUE(frame);
  // The client fails the connection with 1009; while the server is still
  // writing the rest of the message it may only see the TCP close.
  EXPECT_TRUE(frame->close_code == 1009 || frame->close_code == -1) << frame->close_code;
  ASSERT_TRUE(events_.WaitFor("scheduled 0 100", 3s));
  ASSERT_TRUE(server_->Accept(3s)) << "no reconnection";
}

TEST_F(ClientTest, DestructorClosesAndJoins) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndHandshake());
  auto start = std::chrono::steady_clock::now();
  client_.reset();
  // The destructor waits about 2 s at most for the close handshake; the rest of the 3.5 s is slack
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  ExpectText("41");
  std::optional<Frame> frame = session_->Next(3s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->close_code, 1000);
  // No waiting is needed: the network thread has been joined, so the record can no longer change.
  EXPECT_EQ(events_.Texts(), (std::vector<std::string>{"open", "closed 1000 End by user"}));
}

}  // namespace
}  // namespace deskhelp::socketio
