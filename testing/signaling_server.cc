/*
 * Runs the signaling server as a child process with certificates made for it. The constructor
 * makes the certificates if none were given and then calls Start, which launches node and reads
 * its stdout until the server reports its port. That port doubles as the success flag: it is -1
 * until the report arrives. Each start replaces the previous process, while the certificates and
 * options carry over.
 */
#include "testing/signaling_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "testing/temp_dir.h"

namespace deskhelp::test {

Certs MakeCerts(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> argv = {SourceDir() + "/tools/signaling-server/make-certs", dir};
  argv.insert(argv.end(), names.begin(), names.end());
  ChildOptions options;
  options.output_file = "/dev/null";
  ChildProcess script;
  // A script that does not start, runs past 60 seconds or exits with an error gives empty paths,
  // which the SignalingServer constructor takes as a reason not to start.
  if (!script.Start(argv, options) || script.Wait(std::chrono::seconds(60)) != 0) return {};
  return {dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
}

void TrustCa(const std::string& ca_file) {
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  setenv("SSL_CERT_DIR", "/nonexistent", 1);  // only this CA
}

SignalingServer::SignalingServer(Options options) : options_(std::move(options)) {
  if (options_.certs.cert.empty() && !options_.dir.empty())
    options_.certs = MakeCerts(options_.dir + "/certs");
  if (!options_.certs.cert.empty()) Start(options_.port);
}

namespace {
SignalingServer::Options InDir(const std::string& dir) {
  SignalingServer::Options options;
  options.dir = dir;
  return options;
}
}  // namespace

std::vector<std::string> RoomyLimitArgs() {
  std::vector<std::string> args;
  for (const char* name :
       {"access-requests", "room-access-requests", "room-access-requests-per-address", "wrong-ids",
        "rooms", "messages", "room-messages", "events", "new-connections"}) {
    args.push_back("--limit");
    args.push_back(std::string(name) + "=1000000/1");
  }
  args.push_back("--limit");
  args.push_back("open-connections=100000");
  return args;
}

SignalingServer::SignalingServer(const std::string& dir) : SignalingServer(InDir(dir)) {}

SignalingServer::~SignalingServer() { Kill(); }

bool SignalingServer::Start(int port) {
  // The old process must be gone before the new one starts, or a restart on the same port would
  // find it still taken.
  if (process_) Kill();
  port_ = -1;
  // Port 0 leaves the choice to the server, so the number to use is the one it reports below.
  std::vector<std::string> argv = {"node",   SourceDir() + "/tools/signaling-server/server.js",
                                   "--port", std::to_string(port > 0 ? port : 0),
                                   "--host", options_.host,
                                   "--cert", options_.certs.cert,
                                   "--key",  options_.certs.key};
  if (options_.trace) argv.push_back("--trace");
  const std::vector<std::string> roomy = RoomyLimitArgs();
  argv.insert(argv.end(), roomy.begin(), roomy.end());
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  ChildOptions child;
  child.own_group = true;
  child.cwd = SourceDir();
  log_ = options_.stderr_file;
  // The start counter gives each run its own file, such as server-812-1.log and then
  // server-812-2.log, so Log() does not mix runs.
  if (log_.empty() && !options_.dir.empty())
    log_ = options_.dir + "/server-" + std::to_string(getpid()) + "-" + std::to_string(++starts_) +
           ".log";
  child.stderr_file = log_;
  process_ = std::make_unique<ChildProcess>();
  if (!process_->Start(argv, child)) return false;
  // "listening PORT" is the only thing it prints on stdout.
  for (;;) {
    // The 20 seconds apply to each line, not to the whole start. Without a line, as when the
    // output ends, the start fails.
    std::optional<std::string> line = process_->ReadLine(std::chrono::seconds(20));
    if (!line) return false;
    if (line->rfind("listening ", 0) == 0) {
      // "listening " is 10 characters long, so "listening 40123" gives 40123. Text that is not a
      // number gives 0, which counts as a failure.
      port_ = std::atoi(line->c_str() + 10);
      return port_ > 0;
    }
  }
}

void SignalingServer::Kill() {
  // port_ is left as it was, so Restart() can use the same port again; ok() therefore stays true
  // after a kill.
  if (process_) process_->Kill();
}

void SignalingServer::Signal(int sig) {
  if (process_) process_->Signal(sig);
}

std::string SignalingServer::Log() const { return log_.empty() ? "" : ReadFile(log_); }

}  // namespace deskhelp::test
