// The bundled signaling server (tools/signaling-server/server.js) for
// tests and benchmarks, with a CA made for the run.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace deskhelp::test {

struct Certs {
  std::string ca, cert, key;
};
// tools/signaling-server/make-certs DIR NAMES...: a CA and a server
// certificate for localhost (and `names`); all empty when the script fails.
Certs MakeCerts(const std::string& dir, const std::vector<std::string>& names = {});

// Points OpenSSL's default trust at `ca_file` (only it) for this process.
void TrustCa(const std::string& ca_file);

// server.js options that raise its limits on guessing and flooding far
// above what a test or benchmark does from its one loopback address (as
// tools/signaling-server/tests/harness.js does). SignalingServer adds them.
std::vector<std::string> RoomyLimitArgs();

class SignalingServer {
 public:
  struct Options {
    // Made in `dir`/certs when empty (then `dir` must be set).
    Certs certs;
    // Where the certificates and the log go when not given.
    std::string dir;
    int port = 0;  // 0: a free one
    std::string host = "127.0.0.1";
    // --trace: the server logs every event it receives (see Log()).
    bool trace = false;
    std::vector<std::string> extra_args;
    // The server's stderr (its log). When empty: a new file in `dir` for
    // each start, or ours without a `dir`.
    std::string stderr_file;
  };
  explicit SignalingServer(Options options);
  // Certificates made in `dir`/certs, the log in `dir`, a free port.
  explicit SignalingServer(const std::string& dir);
  ~SignalingServer();

  bool ok() const { return port_ > 0; }
  // -1 when the server did not come up.
  int port() const { return port_; }
  const Certs& certs() const { return options_.certs; }
  const std::string& ca() const { return options_.certs.ca; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // (Re)starts on `port` (0: a free one) and waits for "listening".
  bool Start(int port);
  bool Restart() { return Start(port_ > 0 ? port_ : options_.port); }  // on the same port
  void Kill();                                                         // SIGKILL, waited for
  void Signal(int sig);                                                // SIGSTOP / SIGCONT
  // Everything the current run logged (with a log file).
  std::string Log() const;

 private:
  Options options_;
  int starts_ = 0;
  int port_ = -1;
  std::string log_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace deskhelp::test
