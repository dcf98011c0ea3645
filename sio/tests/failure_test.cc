// Each way a connection to the server fails, made for real on loopback, and
// the kind the client names it by.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "sio/socketio_client.h"
#include "sio/tests/testing/scripted_server.h"
#include "testing/child_process.h"
#include "testing/recorder.h"
#include "testing/signaling_server.h"
#include "testing/temp_dir.h"

namespace deskhelp::socketio {
namespace {

using deskhelp::test::Recorder;
using deskhelp::test::ScriptedServer;
using namespace std::chrono_literals;

// A TCP port on loopback that accepts connections (the kernel completes
// them) and never reads or answers.
class SilentPort {
 public:
  // Leaves the port at 0 in the zeroed address, so the kernel picks a free one and getsockname
  // then reads it back. A failure in any step returns early with port_ still 0, which the test
  // checks before it uses the object.
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  // Closing the descriptor ends the listening, so the object must outlive every attempt made
  // against its port.
  ~SilentPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Holds certificate sets made once for the whole suite, while each attempt gets a client of its
// own, so no failure carries over from one case to the next.
class FailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new deskhelp::test::TempDir;
    trusted_ = deskhelp::test::MakeCerts(dir_->path() + "/trusted");
    other_name_ = deskhelp::test::MakeCerts(dir_->path() + "/other-name", {"other.example"});
    // This CA is left out of the bundle below, so the chain check fails for a server that uses it.
    untrusted_ = deskhelp::test::MakeCerts(dir_->path() + "/untrusted");
    // Both CAs trusted, so that for the other name only the name is wrong.
    std::string bundle = dir_->path() + "/bundle.pem";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // bundle's path is handed on.
    std::ofstream(bundle) << deskhelp::test::ReadFile(trusted_.ca)
                          << deskhelp::test::ReadFile(other_name_.ca);
    deskhelp::test::TrustCa(bundle);
    self_signed_ = {"", dir_->path() + "/self.pem", dir_->path() + "/self-key.pem"};
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
        "-keyout " +
        self_signed_.key + " -out " + self_signed_.cert + " 2>/dev/null";
    // The command's error output is discarded, so a failure shows only as empty paths, which the
    // test asserts against before starting servers.
    if (std::system(command.c_str()) != 0) self_signed_ = {};
  }
  static void TearDownTestSuite() { delete dir_; }

  // Connects once (no retries) and returns how the attempt or connection
  // ended, once the client has said so.
  ConnectionFailure Attempt(const std::string& url, const std::function<void()>& server_side = {}) {
    Client client;
    Recorder ends;
    // With no retries the first failure reaches a listener instead of scheduling another attempt,
    // which could change the recorded failure.
    client.SetReconnectAttempts(0);
    // Ends the attempt on the silent port well inside the 10 s wait below. The scripted cases must
    // complete their part within it too.
    client.SetAttemptTimeout(1500);
    client.SetFailListener([&] { ends.Add("fail"); });
    client.SetCloseListener([&](const CloseReason&) { ends.Add("closed"); });
    client.Connect(url);
    // Runs on the calling thread and only after Connect, because the scripts block in Accept until
    // the client arrives.
    if (server_side) server_side();
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. On a timeout the
    // failure read below may still be kNone.
    EXPECT_TRUE(ends.WaitForCount(1, 10s)) << url;
    return client.LastFailure();
  }

  static std::string Url(int port, const std::string& host = "localhost") {
    return "wss://" + host + ":" + std::to_string(port);
  }

  static inline deskhelp::test::TempDir* dir_ = nullptr;
  static inline deskhelp::test::Certs trusted_, other_name_, untrusted_, self_signed_;
};

TEST_F(FailureTest, EachFailureIsNamedByItsKind) {
  ASSERT_FALSE(trusted_.cert.empty() || other_name_.cert.empty() || untrusted_.cert.empty() ||
               self_signed_.cert.empty());
  int refused_port;
  {
    // Lives just long enough to obtain a port number; once it is destroyed, connecting there is
    // refused.
    ScriptedServer gone(trusted_.cert, trusted_.key);
    refused_port = gone.port();
  }
  ScriptedServer untrusted(untrusted_.cert, untrusted_.key);
  ScriptedServer self_signed(self_signed_.cert, self_signed_.key);
  ScriptedServer other_name(other_name_.cert, other_name_.key);
  ScriptedServer speaks_junk(trusted_.cert, trusted_.key);
  ScriptedServer drops(trusted_.cert, trusted_.key);
  SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  deskhelp::test::ChildProcess http_only(
      {"node", deskhelp::test::SourceDir() + "/sio/tests/testing/http_only_server.js",
       trusted_.cert, trusted_.key});
  std::optional<std::string> line = http_only.ReadLine(10s);
  ASSERT_TRUE(line && line->rfind("listening ", 0) == 0);
  // Skips the 10 characters of "listening ", so "listening 40123" gives 40123.
  const int http_port = std::stoi(line->substr(10));
  // A label over 63 characters: the resolver refuses the name without
  // asking any name server.
  const std::string no_such_name = std::string(64, 'a') + ".invalid";

  const struct {
    const char* what;
    std::string url;
    std::function<void()> server_side;
    FailureKind kind;
    const char* detail;  // part of the library's words
  } cases[] = {
      {"an unusable URL", "wss://[::1", {}, FailureKind::kBadAddress, "IPv6"},
      {"a name that does not resolve",
       Url(443, no_such_name),
       {},
       FailureKind::kNameNotResolved,
       "cannot resolve"},
      {"a port where nothing listens", Url(refused_port), {}, FailureKind::kRefused, "refused"},
      {"a server whose CA is not trusted",
       Url(untrusted.port()),
       {},
       FailureKind::kCertificateUntrusted,
       "unable to get local issuer certificate"},
      {"a self-signed certificate",
       Url(self_signed.port()),
       {},
       FailureKind::kCertificateUntrusted,
       "self-signed certificate"},
      {"a certificate for another name",
       Url(other_name.port()),
       {},
       FailureKind::kCertificateName,
       "hostname mismatch"},
      {"an IP address the certificate does not name",
       Url(other_name.port(), "127.0.0.1"),
       {},
       FailureKind::kCertificateName,
       "IP address mismatch"},
      {"a TCP server that never answers",
       Url(silent.port()),
       {},
       FailureKind::kTimedOut,
       "no answer"},
      {"an HTTP server that is not Socket.IO",
       Url(http_port),
       {},
       FailureKind::kHttpError,
       "HTTP 404"},
      {"a WebSocket that does not speak Engine.IO", Url(speaks_junk.port()),
       [&] {
         // A failed ASSERT leaves only this lambda; Attempt still goes on to wait for the client's
         // own report.
         auto session = speaks_junk.Accept(5s);
         ASSERT_TRUE(session);
         // Sent where the client expects the Engine.IO open packet, a "0" followed by JSON.
         session->Send("hello");
       },
       FailureKind::kNotSocketIo, "Handshake error"},
      {"a connection lost after it was up", Url(drops.port()),
       [&] {
         auto session = drops.Accept(5s);
         ASSERT_TRUE(session);
         ASSERT_TRUE(session->Handshake());
         // Gives the client time to handle the open packet, so that the drop ends an established
         // connection and not an attempt.
         std::this_thread::sleep_for(200ms);
         // No close frame is sent, hence the 1006 in the expected detail.
         session->Drop();
       },
       FailureKind::kLost, "closed (1006"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionFailure failure = Attempt(c.url, c.server_side);
    // Compares names instead of enum values so that a mismatch prints readable text, with the
    // detail beside it.
    EXPECT_EQ(FailureName(failure.kind), FailureName(c.kind)) << failure.detail;
    EXPECT_NE(failure.detail.find(c.detail), std::string::npos) << failure.detail;
  }
}

TEST_F(FailureTest, ConnectedMeansNoFailure) {
  ScriptedServer server(trusted_.cert, trusted_.key);
  Client client;
  Recorder events;
  client.SetOpenListener([&] { events.Add("open"); });
  client.Connect(Url(server.port()));
  auto session = server.Accept(5s);
  // The null check comes first, so a failed Accept ends the test without a call through an empty
  // pointer.
  ASSERT_TRUE(session && session->Handshake());
  // The server's side of the handshake can finish before the client has processed it, so the
  // failure is read only after the open listener has run.
  ASSERT_TRUE(events.WaitFor("open", 5s));
  EXPECT_EQ(client.LastFailure().kind, FailureKind::kNone);
  EXPECT_EQ(FailureName(FailureKind::kNone), "");
}

}  // namespace
}  // namespace deskhelp::socketio
