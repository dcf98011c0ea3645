// The first page's server on loopback: what it answers and when, the key
// Chromium is told to trust, and who may connect.
#include "runtime/launch_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testing/temp_dir.h"

namespace deskhelp::runtime::internal {
namespace {

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TLS client that trusts nothing (the test looks at the key itself).
class Client {
 public:
  explicit Client(int port) : fd_(Connect(port)) {
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    SSL_set_tlsext_host_name(ssl_, "deskhelp");
    SSL_set_fd(ssl_, fd_);
    connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }

  // Base64 of the SHA-256 of the server certificate's key.
  std::string KeyHash() {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return "";
    unsigned char* spki = nullptr;
    int size = i2d_PUBKEY(X509_get0_pubkey(cert), &spki);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(spki, size, digest);
    OPENSSL_free(spki);
    bool names_deskhelp = X509_check_host(cert, "deskhelp", 0, 0, nullptr) == 1;
    X509_free(cert);
    if (!names_deskhelp) return "certificate not for deskhelp";
    unsigned char text[64] = {};
    EVP_EncodeBlock(text, digest, sizeof digest);
    return reinterpret_cast<char*>(text);
  }

  bool Send(const std::string& text) {
    return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) > 0;
  }
  // Whether the server has sent any of its answer within `ms` (TLS's own
  // messages after the handshake do not count).
  bool Readable(int ms) {
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[4096];
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) early_.append(buffer, n);
    timeout = {0, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return n > 0;
  }
  // Everything up to the server's close.
  std::string ReadAll() {
    std::string text = early_;
    char buffer[4096];
    int n;
    while ((n = SSL_read(ssl_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string early_;
};

class LaunchServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::WriteZip(dir_ / "ui.qz",
                               {{"index.html", "<title>start</title>"}, {"style.css", "body {}"}}));
    std::string error;
    server_ = LaunchServer::Start(dir_ / "ui.qz", "deskhelp", &error);
    ASSERT_TRUE(server_) << error;
  }

  test::TempDir dir_;
  std::unique_ptr<LaunchServer> server_;
};

// Chromium is sent to the server for the page's host and trusts the one
// key the server holds; answers wait for Release, then come from the
// archive.
TEST_F(LaunchServerTest, AnswersFromTheArchiveOnceReleased) {
  std::vector<std::string> switches = server_->ChromiumSwitches();
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0],
            "--host-resolver-rules=MAP deskhelp 127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(switches[1], "--ignore-certificate-errors-spki-list=" + server_->key_hash());

  Client held(server_->port());
  ASSERT_TRUE(held.connected());
  EXPECT_EQ(held.KeyHash(), server_->key_hash());
  ASSERT_TRUE(held.Send("GET /index.html HTTP/1.1\r\nHost: deskhelp\r\n\r\n"));
  EXPECT_FALSE(held.Readable(300)) << "answered before the page was set up";
  server_->Release();
  std::string answer = held.ReadAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: text/html"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 20), "<title>start</title>");

  struct Case {
    const char* request;
    const char* status;
  } cases[] = {
      {"GET /Style.CSS?v=1 HTTP/1.1", "HTTP/1.1 200 OK"},
      {"GET /missing.js HTTP/1.1", "HTTP/1.1 404 Not Found"},
      {"POST /index.html HTTP/1.1", "HTTP/1.1 404 Not Found"},
      {"GET /../index.html HTTP/1.1", "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(server_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(std::string(c.request) + "\r\nHost: deskhelp\r\n\r\n"));
    EXPECT_EQ(client.ReadAll().rfind(c.status, 0), 0u);
  }
}

// Connections that ended give their place back: the limit is on open
// ones, so a long run (or another user knocking) does not use it up.
TEST_F(LaunchServerTest, ConnectionsThatEndedDoNotCountAgainstTheLimit) {
  server_->Release();
  signal(SIGPIPE, SIG_IGN);  // a refused connection: a failed write, not the end
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    Client client(server_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: deskhelp\r\n\r\n"));
    ASSERT_EQ(client.ReadAll().rfind("HTTP/1.1 200 OK", 0), 0u);
  }
}

// Another user's process gets no TLS handshake and no page; the program's
// own user does. (The test runs as root where it can take another user.)
TEST_F(LaunchServerTest, OnlyTheProgramsOwnUserIsServed) {
  server_->Release();
  if (geteuid() == 0) {
    pid_t child = fork();
    if (child == 0) {
      // The server closes on it: a failed write, not the end of the child.
      signal(SIGPIPE, SIG_IGN);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      Client other(server_->port());
      _exit(other.connected() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user was served";
  }
  int fd = Connect(server_->port());
  ASSERT_GE(fd, 0);
  // The other end of this connection is the server's: this user's.
  EXPECT_EQ(PeerOwner(fd), std::optional<unsigned>(getuid()));
  close(fd);
  Client own(server_->port());
  ASSERT_TRUE(own.connected());
  ASSERT_TRUE(own.Send("GET / HTTP/1.1\r\nHost: deskhelp\r\n\r\n"));
  EXPECT_EQ(own.ReadAll().rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(LaunchServerStartTest, AnEmptyOrMissingArchiveStartsNoServer) {
  test::TempDir dir;
  std::string error;
  EXPECT_FALSE(LaunchServer::Start(dir / "none.qz", "deskhelp", &error));
  EXPECT_NE(error.find("nothing to serve"), std::string::npos) << error;
}

}  // namespace
}  // namespace deskhelp::runtime::internal
