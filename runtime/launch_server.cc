/*
 * Serves the files of a zip archive to Chromium over HTTPS on a loopback port, with a key and
 * certificate made at each start. Start prepares all of this and launches the listener thread
 * last; Listen gives an accepted connection its own thread, where Serve checks who owns the peer,
 * reads one request and sends one answer. Answers wait until Release is called. mutex_ guards the
 * flags and the lists of connections and finished workers, while the entries and the TLS context
 * are set before the threads start and only read by them.
 */
#include "runtime/launch_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/logging.h"
#include "runtime/zip_archive.h"

namespace deskhelp::runtime::internal {
namespace {

// Serve tests this before each read of up to 4096 bytes, so a head can grow to 16383 + 4096 =
// 20479 bytes before reading stops.
constexpr size_t kMaxRequestHead = 16 * 1024;
// Chromium opens a few; more can only come from something else.
constexpr size_t kMaxConnections = 64;

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string Base64(const unsigned char* data, size_t size) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 32 bytes of data need 4 * 11
  // + 1 = 45, and resize then cuts the string to 44.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  out.resize(n);
  return out;
}

}  // namespace

struct LaunchServer::Tls {
  ~Tls() {
    if (context) SSL_CTX_free(context);
  }
  SSL_CTX* context = nullptr;
};

// Finds the user id that owns the other end of a connection. Both ends are on this machine, so the
// kernel's socket table has the peer's socket too, and sock_diag reports its owner. A failure
// gives nullopt, which Serve refuses just as it does another user.
std::optional<unsigned> PeerOwner(int fd) {
  sockaddr_in peer{}, local{};
  socklen_t peer_length = sizeof peer, local_length = sizeof local;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      peer.sin_family != AF_INET)
    return std::nullopt;
  int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return std::nullopt;
  // The one socket whose source is the peer and whose destination is us.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // Ports and addresses stay in network byte order, which sockaddr_in and inet_diag share. Seen
  // from the peer, a client on port 50000 talking to port 40000 here has source 50000 and
  // destination 40000.
  ask.request.id.idiag_sport = peer.sin_port;
  ask.request.id.idiag_dport = local.sin_port;
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // Without a limit, a reply that never came would hold this worker, and with it the destructor
  // that joins it.
  timeval timeout{2, 0};
  setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::optional<unsigned> owner;
  alignas(nlmsghdr) char answer[8192];
  if (send(diag, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    ssize_t n = recv(diag, answer, sizeof answer, 0);
    auto* header = reinterpret_cast<nlmsghdr*>(answer);
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) &&
        header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      auto* message = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
      if (message->id.idiag_sport == peer.sin_port && message->id.idiag_dport == local.sin_port)
        owner = message->idiag_uid;
    }
  }
  close(diag);
  return owner;
}

std::unique_ptr<LaunchServer> LaunchServer::Start(const std::string& archive_path,
                                                  const std::string& host, std::string* error) {
  std::unique_ptr<LaunchServer> server(new LaunchServer());
  server->host_ = host;
  server->entries_ = ReadZipArchive(archive_path, "");
  if (server->entries_.empty()) {
    *error = "nothing to serve in " + archive_path;
    return nullptr;
  }

  // A key for this run only, and a certificate for `host` made with it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  auto free_both = [&] {
    X509_free(cert);
    EVP_PKEY_free(key);
  };
  if (!key || !cert) {
    *error = "cannot make the server's key: " + OpenSslError();
    free_both();
    return nullptr;
  }
  // Versions count from zero, so 2 means X.509 v3, the version that allows the extension added
  // below.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert));
  BN_free(serial_number);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Chromium matches the host against the subject alternative name and ignores the common name.
  std::string san = "DNS:" + host;
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  unsigned char* spki = nullptr;
  int spki_size = i2d_PUBKEY(key, &spki);
  // Signing comes after the fields and the extension are set, since the signature covers them.
  bool signed_ok = X509_sign(cert, key, EVP_sha256()) > 0;
  if (spki_size <= 0 || !signed_ok) {
    *error = "cannot make the server's certificate: " + OpenSslError();
    OPENSSL_free(spki);
    free_both();
    return nullptr;
  }
  // Chromium's switch identifies a key by the Base64 SHA-256 of its DER public key info, not of
  // the whole certificate.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, spki_size, digest);
  OPENSSL_free(spki);
  server->key_hash_ = Base64(digest, sizeof digest);

  server->tls_ = std::make_unique<Tls>();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  server->tls_->context = context;
  if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(context, cert) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1) {
    *error = "cannot set up TLS: " + OpenSslError();
    free_both();
    return nullptr;
  }
  free_both();  // the context holds its own references
  // A key for one run has no use for resumed sessions.
  SSL_CTX_set_num_tickets(context, 0);

  server->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so the system picks a free one; getsockname reads it back into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (server->listen_fd_ < 0 ||
      bind(server->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(server->listen_fd_, 16) != 0 ||
      getsockname(server->listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(server->wake_, O_CLOEXEC) != 0) {
    *error = std::string("cannot listen on loopback: ") + strerror(errno);
    return nullptr;  // the destructor closes what was opened
  }
  server->port_ = ntohs(address.sin_port);
  // Started last, when the fields it reads are set. The raw pointer holds because the destructor
  // joins the thread.
  server->listener_ = std::thread([raw = server.get()] { raw->Listen(); });
  return server;
}

// Also runs for a server that Start gave up on, hence the checks on the thread and the
// descriptors. The lock is released before the joins, because workers need it to finish.
LaunchServer::~LaunchServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes workers blocked in a read or write.
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (wake_[1] >= 0) {
    char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  }
  // The listener goes first: it alone adds to and removes from workers_, so the loop below walks a
  // list that no longer changes.
  if (listener_.joinable()) listener_.join();
  for (Worker& worker : workers_) worker.thread.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

std::vector<std::string> LaunchServer::ChromiumSwitches() const {
  // The mapping carries the port as well as the address, so the page's URL needs neither the
  // chosen port nor a DNS entry for the host.
  return {"--host-resolver-rules=MAP " + host_ + " 127.0.0.1:" + std::to_string(port_),
          "--ignore-certificate-errors-spki-list=" + key_hash_};
}

// Opens the gate for good: waiting answers go out, and later requests no longer wait.
void LaunchServer::Release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void LaunchServer::Listen() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex_);
      // Connections that ended give their place back.
      for (uint64_t id : finished_)
        for (auto it = workers_.begin(); it != workers_.end(); ++it)
          if (it->id == id) {
            done.push_back(std::move(it->thread));
            workers_.erase(it);
            break;
          }
      finished_.clear();
      // Checked under the lock that the destructor takes to set stopping_, so a connection is
      // either listed in time to be shut down there or closed here.
      if (stopping_ || connections_.size() >= kMaxConnections) {
        close(fd);
      } else {
        const uint64_t id = next_worker_++;
        connections_.push_back(fd);
        workers_.push_back({id, std::thread([this, fd, id] { Serve(fd, id); })});
      }
    }
    for (std::thread& thread : done) thread.join();
  }
}

std::string LaunchServer::Answer(const std::string& request_line) const {
  std::istringstream words(request_line);
  std::string method, target;
  words >> method >> target;
  std::string path = StripQueryAndFragment(target);
  // The lookup key is lowercase and has no leading slash: "/App/Main.JS" is sought as
  // "app/main.js", and "/" as "index.html".
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (path.empty()) path = "index.html";
  auto it = method == "GET" || method == "HEAD" ? entries_.find(path) : entries_.end();
  std::string status = it == entries_.end() ? "404 Not Found" : "200 OK";
  std::string body = it == entries_.end() ? std::string("not found") : it->second;
  std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " +
                     (it == entries_.end() ? std::string("text/plain") : MimeTypeForPath(path)) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  // HEAD gets the length of the body, but not the body.
  return method == "HEAD" ? head : head + body;
}

void LaunchServer::Serve(int fd, uint64_t worker) {
  // Only the program's own user: a process of another user on this
  // machine gets nothing, not even the TLS handshake.
  std::optional<unsigned> owner = PeerOwner(fd);
  const bool own = owner && *owner == getuid();
  if (!own)
    DH_LOG(WARNING) << "start page server: a connection refused (its owner: "
                    << (owner ? std::to_string(*owner) : std::string("unknown")) << ")";
  SSL* ssl = own ? SSL_new(tls_->context) : nullptr;
  std::string head;
  if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, n);
    }
  }
  size_t end = head.find("\r\n");
  if (ssl && end != std::string::npos && head.find("\r\n\r\n") != std::string::npos) {
    std::string answer = Answer(head.substr(0, end));
    // Held until the runtime has set the page up.
    bool go;
    {
      std::unique_lock lock(mutex_);
      // The condition is tested before sleeping, so a Release that came earlier is not missed.
      // Stopping wins over a release: nothing is sent then.
      changed_.wait(lock, [this] { return released_ || stopping_; });
      go = !stopping_;
    }
    for (size_t sent = 0; go && sent < answer.size();) {
      int n = SSL_write(ssl, answer.data() + sent, static_cast<int>(answer.size() - sent));
      if (n <= 0) break;
      sent += n;
    }
    if (go) SSL_shutdown(ssl);
  }
  // SSL_set_fd leaves the descriptor to the caller, so SSL_free does not close it.
  if (ssl) SSL_free(ssl);
  // Erasing and closing happen under one lock: the destructor shuts down what is in connections_,
  // and must not meet a number that the system has since given to another file.
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end(); ++it)
    if (*it == fd) {
      connections_.erase(it);
      break;
    }
  close(fd);
  // A thread cannot join itself; Listen does it after accepting a later connection, or else the
  // destructor does.
  finished_.push_back(worker);
}

}  // namespace deskhelp::runtime::internal
