// deskhelp-signal against the bundled server.
#include <gtest/gtest.h>
#include <json/reader.h>

#include "signaling/tests/recording_observer.h"
#include "sio/socketio_client.h"
#include "testing/child_process.h"
#include "testing/recorder.h"
#include "testing/signaling_server.h"
#include "testing/temp_dir.h"

namespace deskhelp {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::ReadFile;
using test::SignalingServer;

// Runs the built tool as a child process against the bundled server and checks its JSON lines, its
// stderr and its exit codes. The suite shares two sets of certificates, of which the server uses
// the first; each test gets its own server. A test starts the tool with a chosen CA, writes
// commands to its stdin and steps through its output event by event.
class SignalToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    certs_ = test::MakeCerts(dir_->path() + "/ca");
    // A second CA, which did not sign the server's certificate. A tool told to trust this one must
    // refuse the server.
    other_ = test::MakeCerts(dir_->path() + "/other");
    test::TrustCa(certs_.ca);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ASSERT_FALSE(certs_.cert.empty());
    ASSERT_FALSE(other_.cert.empty());
    SignalingServer::Options options;
    options.certs = certs_;
    // The server hands these ICE settings to the tool. The password is a distinctive text, so a
    // leak can be found by a plain search of the output.
    options.extra_args = {
        "--servers",
        R"({"urls":["turn:127.0.0.1:3478"],"username":"u1","password":"tool-secret-55"})"};
    options.stderr_file = dir_->path() + "/server.log";
    server_ = std::make_unique<SignalingServer>(options);
    ASSERT_TRUE(server_->ok());
  }

  // The tool is configured through its environment alone. The port comes from the running server,
  // so server_ must be up before this is called; ca decides whether the handshake can succeed.
  std::unique_ptr<ChildProcess> StartTool(const std::string& ca, const std::string& stderr_file) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{DESKHELP_SIGNAL_TOOL}, true, stderr_file,
        std::vector<std::string>{"DESKHELP_SIGNALING_URL=wss://localhost",
                                 "DESKHELP_SIGNALING_PORT=" + std::to_string(server_->port()),
                                 "SSL_CERT_FILE=" + ca});
  }

  // Reads JSON lines until one has this "event"; returns it (null on timeout).
  static Json::Value NextEvent(ChildProcess& tool, const std::string& event,
                               std::vector<std::string>* seen = nullptr) {
    // Lines with other events are skipped for good, so a test must ask for events in the order in
    // which they are printed. The 10 s limit applies to each line, not to the whole search.
    for (;;) {
      std::optional<std::string> line = tool.ReadLine(10s);
      if (!line) return Json::Value();
      // Recorded before the event is compared, so skipped lines are in the list as well as the one
      // returned.
      if (seen) seen->push_back(*line);
      Json::Value value;
      Json::CharReaderBuilder builder;
      std::string errors;
      std::istringstream in(*line);
      EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << *line;
      if (value["event"] == event) return value;
    }
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline test::Certs certs_, other_;
  std::unique_ptr<SignalingServer> server_;
};

TEST_F(SignalToolTest, Help) {
  ChildProcess tool({DESKHELP_SIGNAL_TOOL, "--help"});
  std::string text;
  while (auto line = tool.ReadLine(5s)) text += *line + "\n";
  EXPECT_EQ(tool.Wait(5s), 0);
  for (const char* word : {"usage", "grant", "deny", "refresh", "send", "bye", "disconnect", "quit",
                           "DESKHELP_SIGNALING_URL"})
    EXPECT_NE(text.find(word), std::string::npos) << word;
  ChildProcess bad({DESKHELP_SIGNAL_TOOL, "--bogus"}, false, dir_->path() + "/bogus.err");
  // An unknown argument ends the tool with 2, while --help ends it with 0.
  EXPECT_EQ(bad.Wait(5s), 2);
}

TEST_F(SignalToolTest, SessionFromTheCommandLine) {
  auto tool = StartTool(certs_.ca, dir_->path() + "/tool.err");
  std::vector<std::string> lines;
  EXPECT_FALSE(NextEvent(*tool, "connecting", &lines).isNull());
  Json::Value ice = NextEvent(*tool, "iceServer", &lines);
  EXPECT_EQ(ice["urls"][0], "turn:127.0.0.1:3478");
  EXPECT_EQ(ice["username"], "u1");
  EXPECT_FALSE(ice.isMember("password"));
  std::string room = NextEvent(*tool, "signedIn", &lines)["room"].asString();
  ASSERT_EQ(room.size(), 10u);

  test::Recorder events;  // outlives the supporter's handlers
  socketio::Client supporter;
  for (const char* event : {"accessGranted", "message"})
    supporter.On(event, [&events, event](const Json::Value& args) {
      events.Add(std::string(event) + ":" + args[0].asString());
    });
  supporter.Connect("wss://localhost:" + std::to_string(server_->port()));
  Json::Value join(Json::arrayValue);
  join.append(room);
  join.append("Carol");
  supporter.Emit("joinRoom", join);
  EXPECT_EQ(NextEvent(*tool, "accessRequested", &lines)["requester"], "Carol");
  ASSERT_TRUE(tool->WriteLine("grant"));
  // The supporter has to know it was granted before it sends, or its message could overtake the
  // grant.
  ASSERT_TRUE(events.WaitFor("accessGranted:" + room, 5s));
  Json::Value text(Json::arrayValue);
  text.append("offer text");
  supporter.Emit("message", text);
  EXPECT_EQ(NextEvent(*tool, "signalingMessage", &lines)["text"], "offer text");
  ASSERT_TRUE(tool->WriteLine("send hello there"));
  ASSERT_TRUE(events.WaitFor("message:hello there", 5s));
  ASSERT_TRUE(tool->WriteLine("refresh"));
  // A refresh signs in again without a new process, and the room must differ from the first.
  EXPECT_NE(NextEvent(*tool, "signedIn", &lines)["room"].asString(), room);
  ASSERT_TRUE(tool->WriteLine("quit"));
  // After the exit the remaining lines are drained, so that the search for the password covers the
  // output to its end.
  EXPECT_EQ(tool->Wait(10s), 0);
  while (auto line = tool->ReadLine(1s)) lines.push_back(*line);
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("tool-secret-55"), std::string::npos) << line;
}

TEST_F(SignalToolTest, UntrustedServerExplainedOnStderr) {
  std::string err_file = dir_->path() + "/untrusted.err";
  auto tool = StartTool(other_.ca, err_file);
  EXPECT_FALSE(NextEvent(*tool, "connecting").isNull());
  EXPECT_FALSE(NextEvent(*tool, "disconnected").isNull());
  ASSERT_TRUE(tool->WriteLine("quit"));
  // The "disconnected" line is printed before the explanation is written to stderr. Waiting for
  // the exit makes sure the file is complete when it is read.
  EXPECT_EQ(tool->Wait(10s), 0);
  std::string err = ReadFile(err_file);
  EXPECT_NE(err.find("deskhelp-signal: cannot use the signaling server wss://localhost:" +
                     std::to_string(server_->port()) + ": TLS handshake with localhost:" +
                     std::to_string(server_->port()) + " failed: certificate verify failed"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace deskhelp
