// The first page's server: Chromium opens the program's start page from the
// start, with no boot page before it, by fetching it over HTTPS from this
// server on a loopback port (the page's host name is mapped to it with
// --host-resolver-rules). Its key is made for the run and held only in
// memory; Chromium trusts it by its key's hash
// (--ignore-certificate-errors-spki-list), nothing else does.
//
// It serves the entries of a zip archive, and only to connections from
// processes of the program's own user (the peer socket's owner, asked of
// the kernel). Answers are held until Release(): the runtime sets the
// page up (bindings, scripts of every new document, interception) before
// the document can commit. Once interception is in place, the page's later
// requests never reach the server. Internal to the runtime.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace deskhelp::runtime::internal {

class LaunchServer {
 public:
  // Reads the archive (relative to the current directory), makes the key
  // and its certificate for `host`, and listens on 127.0.0.1. Null, with
  // `error` set, when any of it fails.
  static std::unique_ptr<LaunchServer> Start(const std::string& archive_path,
                                             const std::string& host, std::string* error);
  ~LaunchServer();  // closes every connection and joins its threads
  LaunchServer(const LaunchServer&) = delete;
  LaunchServer& operator=(const LaunchServer&) = delete;

  int port() const { return port_; }
  // Base64 of the SHA-256 of the key's SubjectPublicKeyInfo.
  const std::string& key_hash() const { return key_hash_; }
  // The switches that send Chromium's requests for `host` here and make it
  // trust the server's key.
  std::vector<std::string> ChromiumSwitches() const;

  // Any thread: answers from now on, held ones included.
  void Release();

 private:
  struct Tls;
  LaunchServer() = default;
  void Listen();
  // On its own worker thread, which it names in finished_ at the end.
  void Serve(int fd, uint64_t worker);
  // The answer to a request's first line, with its headers.
  std::string Answer(const std::string& request_line) const;

  std::unique_ptr<Tls> tls_;
  std::string host_;
  std::map<std::string, std::string> entries_;
  std::string key_hash_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a byte here stops the listener

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<int> connections_;  // open now: the limit counts these
  struct Worker {
    uint64_t id;
    std::thread thread;
  };
  std::vector<Worker> workers_;
  std::vector<uint64_t> finished_;  // workers done, to be joined
  uint64_t next_worker_ = 0;
  std::thread listener_;
};

// The user owning the socket at the other end of the loopback TCP
// connection `fd`, asked of the kernel (sock_diag); none when it cannot
// be told.
std::optional<unsigned> PeerOwner(int fd);

}  // namespace deskhelp::runtime::internal
