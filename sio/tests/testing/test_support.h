// Helpers for tests that talk to real servers: child processes, certificates
// from the bundled CA script, the bundled signaling server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace deskhelp::testing {

// The repository root (for tools/ and node_modules/).
std::string SourceDir();

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process with stdout (and optionally stdin) on pipes; stderr goes
// to a file in `log_dir` or is inherited. Killed (SIGKILL) and reaped on
// destruction.
class ChildProcess {
 public:
  // `env`: "NAME=VALUE" entries added to (or replacing) this process's.
  ChildProcess(const std::vector<std::string>& argv, bool pipe_stdin = false,
               const std::string& stderr_file = "", const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Next stdout line (without the line feed), or nullopt on timeout or EOF.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  bool WriteLine(const std::string& line);
  void CloseStdin();
  void Signal(int sig);
  // Waits for the exit; returns the exit code, or -signal, or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// make-certs DIR NAMES... ; returns false when the script fails.
struct Certs {
  std::string ca, cert, key;
};
Certs MakeCerts(const std::string& dir, const std::vector<std::string>& names = {});

// Points OpenSSL's default trust at `ca_file` for this process.
void TrustCa(const std::string& ca_file);

// The bundled Node signaling server on 127.0.0.1.
class SignalingServer {
 public:
  struct Options {
    Certs certs;
    int port = 0;  // 0: a free one
    std::string host = "127.0.0.1";
    std::vector<std::string> extra_args;
    std::string stderr_file;
  };
  explicit SignalingServer(Options options);
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  void Kill();           // SIGKILL
  bool Restart();        // on the same port
  void Signal(int sig);  // SIGSTOP / SIGCONT

 private:
  bool Start();
  Options options_;
  int port_ = -1;
  std::unique_ptr<ChildProcess> process_;
};

// Collects text records from callbacks on other threads and waits for them.
class Recorder {
 public:
  struct Entry {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  void Add(std::string text);
  void Clear();
  std::vector<std::string> Texts() const;
  std::vector<Entry> Entries() const;
  size_t size() const;
  // Waits until `count` records exist; false on timeout.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;
  // Waits for a record equal to `text` (or starting with it when `prefix`)
  // at index >= from; returns its index.
  std::optional<size_t> WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                                size_t from = 0, bool prefix = false) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
};

}  // namespace deskhelp::testing
