// The Conductor with the real engine and screen capture on a private Xvfb,
// an idle signaling client, and a browser that records page calls. The test
// plays the signaling client's reports itself.
#include "session/conductor.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "rtc/screen_vp8_encoder.h"
#include "rtc/tests/test_support.h"
#include "session/json_readers.h"
#include "session/page_script.h"
#include "session/session_history.h"
#include "session/tests/recording_browser.h"
#include "session/tests/session_threads.h"
#include "testing/temp_dir.h"
#include "testing/x_server.h"

namespace deskhelp {
namespace {

using namespace std::chrono_literals;
using test::MissingElement;
using test::RecordingBrowser;
using test::SessionThreads;

// Every record the Conductor's files write, as "SEVERITY: message"; Lines()
// leaves DEBUG out unless asked.
class ConductorLog {
 public:
  // The sink captures `this`, so the object must stay in place until the destructor removes the
  // sink by its handle.
  ConductorLog() {
    handle_ = log::AddSink(
        [this](std::string_view source, log::Severity severity, std::string_view message) {
          // Records from other sources are dropped here. Without this, an unrelated line would
          // break the tests that demand exactly one line, or none at all.
          if (source != "conductor" && source != "description_exchange" &&
              source != "remote_control" && source != "server_connection")
            return;
          // Records can be written on the Conductor's control sequence while the test thread reads
          // them, so both sides take the mutex.
          std::lock_guard lock(mutex_);
          lines_.push_back(std::string(log::SeverityName(severity)) + ": " + std::string(message));
        });
  }
  ~ConductorLog() { log::RemoveSink(handle_); }
  // Returns a copy made under the lock, so callers can loop over it while new records still
  // arrive.
  std::vector<std::string> Lines(bool with_debug = false) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines = lines_;
    if (!with_debug)
      std::erase_if(lines, [](const std::string& line) { return line.starts_with("DEBUG: "); });
    return lines;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Matches a whole line, severity included, and looks at DEBUG lines too. Lines() takes the mutex
  // itself, so it must not be held here: std::mutex cannot be locked twice by one thread.
  bool Has(const std::string& line) {
    for (const auto& l : Lines(true))
      if (l == line) return true;
    return false;
  }
  // For lines whose tail varies, such as an engine's error text. rfind() with position 0 can match
  // at the very start only, so it works as a "starts with" test.
  bool HasPrefix(const std::string& prefix) {
    for (const auto& l : Lines(true))
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  int handle_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// ---- pure helpers ---------------------------------------------------------------

TEST(PeerConnectionConstraintsTest, MandatoryReplaces) {
  // Setting a key again removes the old entry and appends the new one. Video=true, audio=false,
  // video=false therefore leaves two entries, audio first and then video, both "false".
  PeerConnectionConstraints constraints;
  constraints.SetMandatory("OfferToReceiveVideo", true);
  constraints.SetMandatory("OfferToReceiveAudio", false);
  constraints.SetMandatory("OfferToReceiveVideo", false);  // replaces, moves to the end
  EXPECT_TRUE(constraints.GetOptional().empty());
  ASSERT_EQ(constraints.GetMandatory().size(), 2u);
  EXPECT_EQ(constraints.GetMandatory()[0].key, "OfferToReceiveAudio");
  EXPECT_EQ(constraints.GetMandatory()[0].value, "false");
  EXPECT_EQ(constraints.GetMandatory()[1].key, "OfferToReceiveVideo");
  EXPECT_EQ(constraints.GetMandatory()[1].value, "false");
}

TEST(PageScriptTest, ExactScriptTexts) {
  struct Case {
    std::string argument;
    std::string script;
  } cases[] = {
      {"123456789", "onSignedIn('123456789')"},
      {"", "onSignedIn('')"},
      {"it's", R"(onSignedIn('it\'s'))"},
      {"say \"hi\"", R"(onSignedIn('say \"hi\"'))"},
      {"back\\slash", R"(onSignedIn('back\\slash'))"},
      {"two\nlines\r", R"(onSignedIn('two\nlines\r'))"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"(onSignedIn('a\u2028b\u2029c'))"},
      {"</script>)", "onSignedIn('</script>)')"},
      {"\xF0\x9F\x98\x80", "onSignedIn('\xF0\x9F\x98\x80')"},
      {"\xE2\x80", "onSignedIn('\xE2\x80')"},  // a cut sequence is copied
  };
  for (const Case& c : cases) EXPECT_EQ(PageCall("onSignedIn", c.argument), c.script);
  // Without an argument the parentheses stay empty, which differs from the empty string above:
  // that gives ''.
  EXPECT_EQ(PageCall("onPeerDisconnected"), "onPeerDisconnected()");
}

// Pins how lenient the two readers are with a value of another JSON type, since the supporter's
// side may send a number as text or the reverse.
TEST(JsonReadersTest, StringAndIntegerSemantics) {
  Json::Value json;
  // The values sit at the edges of the conversions: 3000000000 is above the largest 32-bit int,
  // 2147483647, so it can be read as text but not as an integer. The same limit rules out
  // "99999999999" and 1e20.
  Json::Reader().parse(R"({"s":"text","t":true,"f":false,"i":-7,"u":3000000000,"d":1.5,
                           "n":null,"a":[1],"o":{},"si":"42","sneg":"-3","sbad":"4x",
                           "sbig":"99999999999","sempty":"","dbig":1e20})",
                       json);
  struct StringCase {
    const char* key;
    bool found;
    const char* value;
  } strings[] = {{"s", true, "text"},   {"t", true, "true"},       {"f", true, "false"},
                 {"i", true, "-7"},     {"u", true, "3000000000"}, {"d", true, "1.5"},
                 {"n", false, ""},      {"a", false, ""},          {"o", false, ""},
                 {"missing", false, ""}};
  // Scalars are turned into text, while null, arrays, objects and a missing key are refused.
  // `value` is compared only when the key should be found, so the empty strings in the other rows
  // are mere fillers.
  for (const auto& c : strings) {
    std::string out;
    EXPECT_EQ(GetStringFromJsonObject(json, c.key, &out), c.found) << c.key;
    if (c.found) {
      EXPECT_EQ(out, c.value) << c.key;
    }
  }
  // Null reads as 0 here although the string reader refuses it, true reads as 1, and 1.5 is cut to
  // 1. Text must be a number to its last character: "42" and "-3" pass, "4x" and "" do not.
  struct IntCase {
    const char* key;
    bool found;
    int value;
  } ints[] = {{"i", true, -7},      {"si", true, 42},     {"sneg", true, -3}, {"t", true, 1},
              {"n", true, 0},       {"d", true, 1},       {"sbad", false, 0}, {"sbig", false, 0},
              {"sempty", false, 0}, {"u", false, 0},      {"dbig", false, 0}, {"a", false, 0},
              {"o", false, 0},      {"missing", false, 0}};
  for (const auto& c : ints) {
    // No row expects -99, so a reader that returns true without writing its result is caught.
    int out = -99;
    EXPECT_EQ(GetIntFromJsonObject(json, c.key, &out), c.found) << c.key;
    if (c.found) {
      EXPECT_EQ(out, c.value) << c.key;
    }
  }
  std::string out;
  // A value that is no object must give false before the key is looked up, because jsoncpp's
  // lookup by name is meant for objects and null.
  EXPECT_FALSE(GetStringFromJsonObject(Json::Value("not an object"), "s", &out));
  int number = 0;
  EXPECT_FALSE(GetIntFromJsonObject(Json::Value(Json::arrayValue), "0", &number));
}

// ---- the Conductor ----------------------------------------------------------------

class ConductorTest : public ::testing::Test {
 protected:
  // One X server serves the whole suite. DISPLAY is set before the first Conductor is created, so
  // the capture finds this screen, and its 640x480 size is the one the encoder checks below ask
  // for. release() hands the server to a plain static pointer, which TearDownTestSuite() deletes.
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

  // The fatal check ends the test here if the X server is missing. The fixture keeps its own
  // reference to the browser, so its recorded calls can still be read after the Conductor is gone.
  void SetUp() override {
    ASSERT_TRUE(xvfb_) << "Xvfb did not start";
    browser_ = std::make_shared<RecordingBrowser>();
    conductor_ = Conductor::Create(&client_, browser_);
  }
  // Destroying the Conductor must end every session thread, whatever state the test left it in. A
  // test that has already reset the pointer passes through here unharmed.
  void TearDown() override {
    conductor_.reset();
    EXPECT_EQ(SessionThreads(), 0);
  }

  // The signaling client's reports, as its network thread would make them.
  void Servers() { conductor_->OnIceServer({{"stun:127.0.0.1:3478"}, "", ""}); }
  // The Conductor posts its work to its control sequence, so Flush() has to come before a test
  // looks at the result. Relay() does the same.
  void Grant() {
    conductor_->GrantAccess();
    conductor_->Flush();
  }
  void Relay(const std::string& text) {
    conductor_->OnSignalingMessage(text);
    conductor_->Flush();
  }

  static inline test::Xvfb* xvfb_ = nullptr;
  // Members are destroyed in reverse order, so the log and the client, whose address the Conductor
  // is given, both outlive `conductor_`.
  ConductorLog log_;
  PeerConnectionClient client_;  // idle: sends are dropped
  std::shared_ptr<RecordingBrowser> browser_;
  std::shared_ptr<Conductor> conductor_;
};

// The servers are set first, so the grant is the one thing lacking. Even a text that would begin a
// session with a grant must start no thread and leave no line above DEBUG.
TEST_F(ConductorTest, WithoutGrantARelayedTextBuildsAndLogsNothing) {
  Servers();
  for (const char* text : {"{\"type\":\"offer\",\"sdp\":\"v=0\"}", "not json", "{}"}) Relay(text);
  EXPECT_FALSE(conductor_->GetState().threads);
  EXPECT_FALSE(conductor_->GetState().peer_connection);
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(SessionThreads(), 0);
}

// No "servers" from the server, or an entry without URL (as a package once
// shipped): the session is built all the same, on host candidates only.
TEST_F(ConductorTest, WithoutUsableServersThePeerConnectionIsBuiltAllTheSame) {
  // Both rounds use the same Conductor. In the first, OnIceServer() is never called; in the second
  // it brings an entry with an empty URL list.
  for (bool entry_without_url : {false, true}) {
    SCOPED_TRACE(entry_without_url ? "entry without URL" : "no servers");
    log_.Clear();
    if (entry_without_url) conductor_->OnIceServer({{}, "", ""});
    Grant();
    // An empty object is no valid description, but any relayed text under a grant builds the peer
    // connection first and is parsed afterwards. Several tests use this to get a running engine
    // without an offer.
    Relay("{}");
    EXPECT_FALSE(log_.Has("ERROR: Failed to initialize our PeerConnection instance"));
    auto state = conductor_->GetState();
    EXPECT_TRUE(state.peer_connection);
    EXPECT_TRUE(state.access_granted);
    // No Flush() is needed: DisconnectPeer() returns with the session gone, which also leaves the
    // next round a clean start.
    conductor_->DisconnectPeer();
    EXPECT_FALSE(conductor_->GetState().peer_connection);
  }
}

// A minimal offer the engine accepts: one receive-only video line and the
// data channel line, as a browser supporter sends.
std::string Offer() {
  // Both media sections are bundled onto one transport and so carry the same ICE credentials and
  // fingerprint. VP8 is the only video codec on offer, which the tests that take the VP8 encoder
  // away depend on.
  return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "a=group:BUNDLE 0 1\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Wb4x\r\na=ice-pwd:3Fq0zJ9mN4y2Qk7rT1uV8wXe\r\n"
         "a=fingerprint:sha-256 "
         "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:"
         "D7:E8:F9\r\n"
         "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Wb4x\r\na=ice-pwd:3Fq0zJ9mN4y2Qk7rT1uV8wXe\r\n"
         "a=fingerprint:sha-256 "
         "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:"
         "D7:E8:F9\r\n"
         "a=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\n";
}

// FastWriter ends its text with a line feed. It is part of what is relayed, so it counts in the
// byte lengths the log tests compare.
std::string Description(const std::string& type, const std::string& sdp) {
  Json::Value json;
  json["type"] = type;
  json["sdp"] = sdp;
  return Json::FastWriter().write(json);
}

constexpr char kCandidate[] = "candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host";

TEST_F(ConductorTest, EachMalformedTextGetsItsLogLine) {
  Servers();
  Grant();
  const std::string candidate = std::string(kCandidate);
  // A line without "..." must match in full. The texts with a wrong `type` therefore expect
  // nothing after "SdpParseError was: ", while the nonsense candidate expects some reason there.
  // The order matters as well: all of them run on one connection that has no remote description
  // yet.
  struct Case {
    std::string text;
    std::string line;  // a prefix where it ends with "..."
  } cases[] = {
      {"not json", "WARNING: Received unknown message. (not JSON, 8 bytes)"},
      {R"({"type":"offer"})", "WARNING: Can't parse received session description message."},
      {R"({"type":"offer","sdp":null})",
       "WARNING: Can't parse received session description message."},
      {R"({"type":"bogus","sdp":"v=0"})",
       "WARNING: Can't parse received session description message. SdpParseError was: "},
      {R"({"type":7,"sdp":"v=0"})",
       "WARNING: Can't parse received session description message. SdpParseError was: "},
      {R"({"type":true,"sdp":"v=0"})",
       "WARNING: Can't parse received session description message. SdpParseError was: "},
      {R"({"sdpMLineIndex":0,"candidate":")" + candidate + "\"}",
       "WARNING: Can't parse received message."},
      {R"({"sdpMid":"0","sdpMLineIndex":"zero","candidate":")" + candidate + "\"}",
       "WARNING: Can't parse received message."},
      {R"({"sdpMid":"0","sdpMLineIndex":0})", "WARNING: Can't parse received message."},
      {R"({"type":"","sdpMid":"0","sdpMLineIndex":0,"candidate":"nonsense"})",
       "WARNING: Can't parse received candidate message. SdpParseError was: ..."},
      // Before any remote description the engine refuses a candidate.
      {R"({"sdpMid":"0","sdpMLineIndex":"0","candidate":")" + candidate + "\"}",
       "WARNING: Failed to apply the received candidate"},
      {"[1,2]", "WARNING: Can't parse received message."},
      // Deeper than the JSON reader goes: it throws, and the host carries on.
      {std::string(3000, '['), "WARNING: Received unknown message. (not JSON, 3000 bytes)"},
  };
  for (const Case& c : cases) {
    // Clearing before each text makes the count below mean one line for this text, not for the
    // whole run.
    log_.Clear();
    Relay(c.text);
    std::vector<std::string> lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    // The size check keeps `size() - 3` from wrapping around. For a line ending in "...", those
    // three characters are cut off and the rest is used as the prefix.
    if (c.line.size() > 3 && c.line.compare(c.line.size() - 3, 3, "...") == 0) {
      const std::string prefix = c.line.substr(0, c.line.size() - 3);
      EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << c.text << " gave " << lines[0];
      // A line no longer than the prefix would mean that the parser's reason was left out.
      EXPECT_GT(lines[0].size(), prefix.size()) << "the engine names no reason";
    } else {
      EXPECT_EQ(lines[0], c.line) << c.text;
    }
  }
  // The first text built the peer connection; none of them tore it down.
  auto state = conductor_->GetState();
  // A bad text costs the supporter only that message: the connection, the grant and the one stream
  // remain, and the page hears nothing.
  EXPECT_TRUE(state.peer_connection);
  EXPECT_TRUE(state.access_granted);
  EXPECT_EQ(state.streams, 1u);
  EXPECT_TRUE(browser_->Calls().empty());
}

TEST_F(ConductorTest, AnAnswerOnlySetsTheRemoteDescription) {
  Servers();
  Grant();
  const std::string text = Description("answer", Offer());
  Relay(text);
  EXPECT_TRUE(log_.Has("INFO: Received session description: answer, " +
                       std::to_string(text.size()) + " bytes"));
  EXPECT_TRUE(log_.Has("DEBUG: Received session description: " + text));
  // There is no offer of ours to answer: the set fails and is only logged.
  for (int i = 0; i < 100 && !log_.HasPrefix("INFO: DummySetSessionDescriptionObserver::"); ++i)
    std::this_thread::sleep_for(20ms);
  // The result comes asynchronously, so the loop above polls for up to 100 x 20 ms = 2 s. It stops
  // at either outcome of the observer, and this line then insists on the failure.
  EXPECT_TRUE(log_.HasPrefix("INFO: DummySetSessionDescriptionObserver::OnFailure "));
  EXPECT_TRUE(browser_->Calls().empty());  // no "onPeerConnected()"
  // A description that could not be set leaves the connection standing.
  EXPECT_TRUE(conductor_->GetState().peer_connection);
}

// The page call is expected straight after Relay(), so the whole exchange, from setting the offer
// to setting our answer, must be done by the time Flush() returns.
TEST_F(ConductorTest, AnOfferIsAnsweredAndThePageHearsOfIt) {
  Servers();
  Grant();
  Relay(Description("offer", Offer()));
  EXPECT_EQ(browser_->Calls(), std::vector<std::string>{"onPeerConnected()"});
  EXPECT_TRUE(log_.Has("INFO: Conductor::OnPeerConnected"));
  EXPECT_TRUE(log_.Has("INFO: DummySetSessionDescriptionObserver::OnSuccess"));
  // A second offer on the running connection runs the whole step again.
  Relay(Description("offer", Offer()));
  // The page is told once per answered offer, so it must cope with hearing onPeerConnected() again
  // during one session.
  EXPECT_EQ(browser_->Calls(),
            (std::vector<std::string>{"onPeerConnected()", "onPeerConnected()"}));
}

// What the supporter sent (its ICE password and DTLS fingerprint, its
// addresses, its words) is logged in full at DEBUG only; above it, the kind
// and the length.
TEST_F(ConductorTest, TheSupportersTextsReachTheLogAtDebugOnly) {
  Servers();
  Grant();
  const std::string offer = Description("offer", Offer());
  const std::string candidate =
      R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":")" + std::string(kCandidate) + "\"}";
  Relay(offer);
  Relay(candidate);
  Relay("call me on 555-0100");
  // Lines() without an argument leaves DEBUG out, so this holds just what an ordinary log would
  // show.
  const std::vector<std::string> above_debug = log_.Lines();
  // One sample from each kind of text: two from the offer, one from the candidate and one from the
  // free text.
  for (const std::string& secret : {std::string("a=ice-pwd"), std::string("a=fingerprint"),
                                    std::string("127.0.0.1 54321"), std::string("555-0100")}) {
    for (const std::string& line : above_debug)
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
  // These lines prove that the three texts did reach the log. Without them the search above would
  // also pass if nothing had been logged. "call me on 555-0100" is 19 bytes long, hence the 19
  // below.
  EXPECT_TRUE(log_.Has("INFO: Received session description: offer, " +
                       std::to_string(offer.size()) + " bytes"));
  EXPECT_TRUE(log_.Has("INFO: Received candidate: " + std::to_string(candidate.size()) + " bytes"));
  EXPECT_TRUE(log_.Has("WARNING: Received unknown message. (not JSON, 19 bytes)"));
  EXPECT_TRUE(log_.Has("DEBUG: Received session description: " + offer));
  EXPECT_TRUE(log_.Has("DEBUG: Received candidate: " + candidate));
  EXPECT_TRUE(log_.Has("DEBUG: Received unknown message: call me on 555-0100"));
}

TEST_F(ConductorTest, ByeTearsDownAndClearsTheGrant) {
  Servers();
  Grant();
  Relay("{}");
  ASSERT_TRUE(conductor_->GetState().threads);
  // Shows that the thread count does rise during a session, so the zero expected after the
  // teardown means something.
  EXPECT_GT(SessionThreads(), 0);

  conductor_->DenyAccess();  // a second requester refused: the session goes on
  conductor_->Flush();
  EXPECT_TRUE(conductor_->GetState().access_granted);
  EXPECT_TRUE(conductor_->GetState().peer_connection);

  conductor_->OnPeerDisconnected();
  conductor_->Flush();
  auto state = conductor_->GetState();
  EXPECT_FALSE(state.access_granted);
  EXPECT_FALSE(state.peer_connection);
  EXPECT_FALSE(state.threads);
  EXPECT_EQ(state.streams, 0u);
  EXPECT_EQ(SessionThreads(), 0);
  // The exact list also shows that the refusal during the session sent nothing to the page.
  EXPECT_EQ(browser_->Calls(), std::vector<std::string>{"onPeerDisconnected()"});
  EXPECT_TRUE(log_.Has("INFO: Conductor::OnPeerDisconnected"));
  EXPECT_TRUE(log_.Has("INFO: Our peer disconnected"));

  // The next supporter needs a grant of its own.
  log_.Clear();
  // The grant went with the session, so an offer that was fine before is now treated as one
  // without a grant.
  Relay(Description("offer", Offer()));
  EXPECT_FALSE(conductor_->GetState().peer_connection);
  EXPECT_TRUE(log_.Lines().empty());
}

// The server connection going or being set up again: a running session
// lives on (its media do not pass the server); with none, a grant given
// through the lost connection is dropped before the page hears.
TEST_F(ConductorTest, ServerLinkReportsKeepARunningSessionAndDropAnUnusedGrant) {
  Servers();
  // A failed connection attempt shares the log line and the page call of a lost connection, so the
  // page cannot tell the two apart by this call.
  struct Case {
    void (Conductor::*report)();
    const char* log;
    const char* call;
  } cases[] = {
      {&Conductor::OnConnecting, "INFO: Conductor::OnConnecting", "onConnecting()"},
      {&Conductor::OnDisconnected, "INFO: Conductor::OnDisconnected", "onDisconnected()"},
      {&Conductor::OnConnectFailed, "INFO: Conductor::OnDisconnected", "onDisconnected()"},
  };
  for (const Case& c : cases) {
    // Six rounds run on one Conductor, three reports with and without a session, so each must
    // leave nothing behind for the next.
    for (bool running : {true, false}) {
      SCOPED_TRACE(std::string(c.call) + (running ? " in a session" : " without one"));
      browser_->Clear();
      log_.Clear();
      // Granted in both kinds of round. What differs is whether a relayed text has used the grant
      // when the report comes.
      Grant();
      if (running) {
        Relay("{}");
        ASSERT_TRUE(conductor_->GetState().peer_connection);
      }
      (conductor_.get()->*c.report)();
      conductor_->Flush();
      EXPECT_TRUE(log_.Has(c.log));
      // One call and no more: dropping the unused grant is not announced to the page separately.
      EXPECT_EQ(browser_->Calls(), std::vector<std::string>{c.call});
      // `running` doubles as the expected value in these three checks. In a session the connection
      // and the grant stay and the log says so; without one both are gone.
      EXPECT_EQ(conductor_->GetState().peer_connection, running);
      EXPECT_EQ(conductor_->GetState().access_granted, running);
      EXPECT_EQ(log_.Has("INFO: The server connection is down; the session goes on"), running);
      conductor_->DisconnectPeer();
      EXPECT_EQ(SessionThreads(), 0);
    }
  }
  browser_->Clear();
  // The last argument becomes the page's third one: true gives 'retry' and false gives 'final'.
  conductor_->OnServerProblem("certificate-untrusted", "help.example:443", true);
  conductor_->OnServerProblem("bad-address", "", false);
  conductor_->Flush();
  EXPECT_EQ(browser_->Calls(),
            (std::vector<std::string>{
                "onServerProblem('certificate-untrusted', 'help.example:443', 'retry')",
                "onServerProblem('bad-address', '', 'final')"}));
}

TEST_F(ConductorTest, DisconnectPeerWithoutPeerDoesNothing) {
  // With neither a grant nor a session there is nothing to end, so the page must not hear of a
  // disconnection.
  conductor_->DisconnectPeer();
  EXPECT_TRUE(browser_->Calls().empty());
  EXPECT_TRUE(log_.Lines().empty());

  Servers();
  Grant();
  Relay("{}");
  conductor_->DisconnectPeer();  // returns with the session gone
  EXPECT_FALSE(conductor_->GetState().peer_connection);
  EXPECT_EQ(browser_->Calls(), std::vector<std::string>{"onPeerDisconnected()"});
}

TEST_F(ConductorTest, MouseSharingPersistsAcrossSessions) {
  // The switch belongs to the person and not to a session: it can be turned off before any
  // supporter is there, and neither the start nor the end of a session may turn it on again.
  conductor_->WithdrawMouse();
  EXPECT_FALSE(conductor_->GetState().remote_input_allowed);
  Servers();
  Grant();
  Relay("{}");
  conductor_->OnPeerDisconnected();
  conductor_->Flush();
  EXPECT_FALSE(conductor_->GetState().remote_input_allowed);
  conductor_->ShareMouse();
  EXPECT_TRUE(conductor_->GetState().remote_input_allowed);
}

TEST_F(ConductorTest, AccessRequestRaisesTheWindowBeforeThePageCall) {
  // The browser records "raise" in the same list as the page calls, so one comparison checks the
  // order. The name holds an apostrophe and must arrive escaped.
  conductor_->OnAccessRequested("Sam O'Neil");
  conductor_->OnSignedIn("123456789");
  conductor_->Flush();
  EXPECT_EQ(browser_->Calls(),
            (std::vector<std::string>{"raise", R"(onAccessRequested('Sam O\'Neil'))",
                                      "onSignedIn('123456789')"}));
}

// While the person reads a request, the screen's encoder is made; it goes
// again when the request is refused, or when a session ends without taking
// it (the supporter chose H.264, say).
TEST_F(ConductorTest, AccessRequestPreparesTheScreensEncoderUntilDeniedOrTheSessionEnds) {
  conductor_->OnAccessRequested("Sam");
  conductor_->Flush();
  EXPECT_TRUE(rtcengine::HasPreparedScreenVp8Encoder(640, 480));
  conductor_->DenyAccess();
  conductor_->Flush();
  EXPECT_FALSE(rtcengine::HasPreparedScreenVp8Encoder(640, 480));

  conductor_->OnAccessRequested("Sam");
  Servers();
  Grant();
  ASSERT_TRUE(rtcengine::HasPreparedScreenVp8Encoder(640, 480));
  // A refusal normally drops the prepared encoder, as seen above. Here it must not, because Sam's
  // grant still stands and the encoder is waiting for that session.
  conductor_->OnAccessRequested("Kim");  // a second requester refused
  conductor_->DenyAccess();
  conductor_->Flush();
  EXPECT_TRUE(rtcengine::HasPreparedScreenVp8Encoder(640, 480)) << "kept for the one granted";
  // This builds the connection but brings no offer, so no video takes the prepared encoder. The
  // end of the session then has to drop it.
  Relay("{}");  // the session begins
  ASSERT_TRUE(conductor_->GetState().peer_connection);
  conductor_->OnPeerDisconnected();
  conductor_->Flush();
  EXPECT_FALSE(rtcengine::HasPreparedScreenVp8Encoder(640, 480));
}

TEST_F(ConductorTest, PageCallsAfterTheBrowserClosedAreDropped) {
  // The Conductor still holds the browser after it has closed, so a late report must neither fail
  // nor be recorded.
  browser_->Close();
  conductor_->OnSignedIn("1");
  conductor_->Flush();
  EXPECT_TRUE(browser_->Calls().empty());
}

TEST_F(ConductorTest, AScreenThatCannotBeSentEndsTheSession) {
  Servers();
  Grant();
  Relay("{}");  // builds the engine, so its elements are registered
  MissingElement missing(rtcengine::kScreenVp8Encoder);
  // If the element had not been registered yet, nothing would be removed, the offer would be
  // answered as usual and the test would prove nothing.
  ASSERT_TRUE(missing.removed());
  Relay(Description("offer", Offer()));  // VP8 only
  // The failure is reported by the engine in its own time, so flushing once is not enough and the
  // test waits for the page call.
  ASSERT_TRUE(browser_->WaitForCall("onPeerDisconnected()", 20s));
  conductor_->Flush();
  EXPECT_TRUE(log_.HasPrefix("ERROR: Conductor: the media session failed: "));
  EXPECT_TRUE(log_.HasPrefix("ERROR: no video: "));  // the answer that could not be made
  auto state = conductor_->GetState();
  EXPECT_FALSE(state.peer_connection);
  EXPECT_FALSE(state.access_granted);
  EXPECT_FALSE(state.threads);
}

// Each session that ran is recorded with the name granted and how it ended,
// and the page hears the list after it; a grant never used records nothing.
TEST_F(ConductorTest, EachSessionThatRanIsRecordedWithHowItEnded) {
  test::TempDir dir;
  // The two folders do not exist yet under the temporary one, so they have to be created before
  // the first record can be written.
  const std::string path = dir / "data/deskhelp/sessions.jsonl";
  conductor_->KeepSessionHistory(path);
  Servers();
  auto start = [&](const std::string& name) {
    conductor_->OnAccessRequested(name);
    Grant();
    Relay(Description("offer", Offer()));
    // A fatal check inside a lambda leaves only the lambda, so the test would go on. The name in
    // the message tells which session did not start.
    ASSERT_TRUE(conductor_->GetState().peer_connection) << name;
  };

  // A request and a grant alone make no record: the recorder has one to give only if a session
  // started.
  conductor_->OnAccessRequested("Unused");
  Grant();
  conductor_->DisconnectPeer();  // revokes the grant: no session ran

  // The refused request must not replace the granted name, so the record still says Ada. It also
  // says "control", since she could drive the input at some time, although the switch was off at
  // the end.
  start("Ada");
  conductor_->OnAccessRequested("Denied during the session");
  conductor_->DenyAccess();
  conductor_->WithdrawMouse();
  conductor_->DisconnectPeer();

  start("Bob");  // the switch stays off
  conductor_->OnPeerDisconnected();
  conductor_->Flush();

  // Turns the switch on again, so Cy and Di are recorded with control while Bob, in between, is
  // not.
  conductor_->ShareMouse();
  conductor_->OnAccessRequested("Cy");
  Grant();
  Relay("{}");  // builds the engine, so its elements are registered
  {
    MissingElement missing(rtcengine::kScreenVp8Encoder);
    ASSERT_TRUE(missing.removed());
    // Ada's and Bob's sessions have already left onPeerDisconnected() in the list, and
    // WaitForCall() would find one of those at once. Clearing also sets the starting point for the
    // count at the end.
    browser_->Clear();
    Relay(Description("offer", Offer()));  // the screen cannot be sent: the session fails
    ASSERT_TRUE(browser_->WaitForCall("onPeerDisconnected()", 20s));
    conductor_->Flush();
  }

  // `missing` is out of scope by now, so it no longer takes the VP8 encoder away from Di's
  // session.
  start("Di");
  // The destructor has to write the record itself before it returns, as the file is read right
  // after.
  conductor_.reset();  // the host goes with the session running

  // Read through a second SessionHistory, which is fine now that the Conductor is gone: the class
  // is meant for one thread at a time.
  std::vector<std::string> ended;
  for (const SessionRecord& r : SessionHistory(path).Read())
    ended.push_back(r.supporter + " " + r.ended + (r.control ? " control" : ""));
  // The order is that of the sessions, oldest first. Neither "Unused" nor the request denied
  // during Ada's session appears.
  EXPECT_EQ(ended,
            (std::vector<std::string>{"Ada person control", "Bob supporter",
                                      "Cy connection-failed control", "Di host-closed control"}));
  size_t told = 0;
  // The list itself varies with the times in it, so the calls are counted by their beginning.
  for (const std::string& call : browser_->Calls())
    if (call.rfind("onSessionHistory(", 0) == 0) ++told;
  EXPECT_EQ(told, 2u) << "after Cy's session and after Di's (the calls before were cleared)";
}

TEST_F(ConductorTest, DestroyedMidSessionTearsDown) {
  Servers();
  Grant();
  Relay(Description("offer", Offer()));
  EXPECT_GT(SessionThreads(), 0);
  // No Flush() or DisconnectPeer() comes first: the destructor alone must end the running session.
  conductor_.reset();  // TearDown checks that no session thread is left
}

}  // namespace
}  // namespace deskhelp
