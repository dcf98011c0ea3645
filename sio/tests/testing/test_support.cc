/*
 * Starts programs as child processes, reads their output through a pipe and waits for them with a
 * deadline. The certificate script and the Node signaling server both run on top of this. The
 * server counts as started once it prints its port, and that port is kept so that a restart uses
 * it again. Separately, a mutex-guarded recorder collects text from callbacks and lets a test wait
 * for a given record.
 */
#include "sio/tests/testing/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#ifndef DESKHELP_SOURCE_DIR
#error DESKHELP_SOURCE_DIR must name the repository root
#endif

namespace deskhelp::testing {

std::string SourceDir() { return DESKHELP_SOURCE_DIR; }

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so the pattern is a writable string. If it
  // fails, path_ stays empty and the destructor removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "deskhelp-test-XXXXXX").string();
  if (char* made = mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool pipe_stdin,
                           const std::string& stderr_file, const std::vector<std::string>& env) {
  // Everything the child needs is built before fork: only async-signal-safe
  // calls may follow it in a threaded process.
  std::vector<std::string> environment;
  // Inherited variables that env also names are left out, so no name appears twice because of an
  // override. With PATH=/x in env, the inherited PATH entry is skipped and PATH=/x is appended
  // after the loop.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& extra : env)
      if (extra.substr(0, extra.find('=')) == name) replaced = true;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  // envp points into the strings of environment, which must not be changed from here on.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int out[2], in[2] = {-1, -1};
  // With O_CLOEXEC the original pipe ends vanish at exec, while the copies made by dup2 stay open.
  // Otherwise another child could hold a write end and delay the end of file. After a failure here
  // pid_ is still -1, which makes Signal, Wait and Kill do nothing.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe_stdin && pipe2(in, O_CLOEXEC) != 0) return;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    if (pipe_stdin) dup2(in[0], 0);
    if (!stderr_file.empty()) {
      // O_APPEND keeps earlier output, so a restarted server adds to the same log.
      int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) dup2(err, 2);
    }
    // Own process group, so that a terminal's signals do not reach it.
    setpgid(0, 0);
    execvpe(args[0], args.data(), envp.data());
    // Reached only if the program could not be started; Wait then reports 127. _exit skips the
    // exit handlers and buffered output copied from the parent.
    _exit(127);
  }
  // While the parent held this write end, ReadLine would never see end of file after the child
  // exits.
  close(out[1]);
  out_fd_ = out[0];
  if (pipe_stdin) {
    close(in[0]);
    in_fd_ = in[1];
  }
}

ChildProcess::~ChildProcess() {
  Kill();
  if (out_fd_ >= 0) close(out_fd_);
  if (in_fd_ >= 0) close(in_fd_);
}

// buffer_ keeps what was read past the line feed for the next call: after the chunk "a\nb" this
// returns "a" and keeps "b". The buffer is searched before the clock is checked, so a complete
// buffered line is returned even with a zero timeout. An unfinished last line is not returned at
// end of file.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = read(out_fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool ChildProcess::WriteLine(const std::string& line) {
  if (in_fd_ < 0) return false;
  std::string data = line + "\n";
  return write(in_fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void ChildProcess::CloseStdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

void ChildProcess::Signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so a known status_ blocks the
  // signal.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

// A child can be reaped only once, so the result is stored and later calls return it. Exit code 3
// gives 3, death by SIGKILL gives -9. The child is checked before the deadline, so a zero timeout
// still polls once.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(10000);
  }
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGCONT);  // a stopped process must run to die cleanly
  kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(10));
}

Certs MakeCerts(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> argv = {SourceDir() + "/tools/signaling-server/make-certs", dir};
  argv.insert(argv.end(), names.begin(), names.end());
  ChildProcess script(argv);
  std::optional<int> code = script.Wait(std::chrono::seconds(30));
  // An empty optional also differs from 0, so a timeout returns the same empty paths as a failed
  // script.
  if (code != 0) return {};
  return {dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
}

// OpenSSL looks at these variables when a context loads its default verify paths, so call this
// before such a context is set up.
void TrustCa(const std::string& ca_file) {
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  setenv("SSL_CERT_DIR", "/nonexistent", 1);  // only this CA
}

SignalingServer::SignalingServer(Options options) : options_(std::move(options)) { Start(); }

bool SignalingServer::Start() {
  std::vector<std::string> argv = {"node",   SourceDir() + "/tools/signaling-server/server.js",
                                   "--port", std::to_string(options_.port > 0 ? options_.port : 0),
                                   "--host", options_.host,
                                   "--cert", options_.certs.cert,
                                   "--key",  options_.certs.key};
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  process_ = std::make_unique<ChildProcess>(argv, false, options_.stderr_file);
  for (;;) {
    // Other output lines are skipped, and each line gets a new wait of 20 seconds.
    std::optional<std::string> line = process_->ReadLine(std::chrono::seconds(20));
    if (!line) {
      port_ = -1;
      return false;
    }
    if (line->rfind("listening ", 0) == 0) {
      // The prefix is 10 characters long, so "listening 8443" gives 8443. Storing it in options_
      // makes the next Start ask for the same port.
      port_ = std::atoi(line->c_str() + 10);
      options_.port = port_;
      return port_ > 0;
    }
  }
}

void SignalingServer::Kill() {
  if (process_) process_->Kill();
}

bool SignalingServer::Restart() {
  // Start creates the new process before the old ChildProcess object is destroyed, so without this
  // the old server would still hold the port.
  Kill();
  return Start();
}

void SignalingServer::Signal(int sig) {
  if (process_) process_->Signal(sig);
}

void Recorder::Add(std::string text) {
  // Notified under the lock: a waiter that returns may destroy the recorder.
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(text), std::chrono::steady_clock::now()});
  changed_.notify_all();
}

void Recorder::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::vector<std::string> Recorder::Texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const Entry& entry : entries_) texts.push_back(entry.text);
  return texts;
}

std::vector<Recorder::Entry> Recorder::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

size_t Recorder::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool Recorder::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
}

std::optional<size_t> Recorder::WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                                        size_t from, bool prefix) const {
  std::unique_lock lock(mutex_);
  std::optional<size_t> found;
  // Each wakeup searches again from the start index, since Clear may have emptied the list
  // meanwhile. With the records "open", "msg 1", "msg 2" and the prefix "msg", from 0 finds index
  // 1 and from 2 finds index 2.
  changed_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < entries_.size(); ++i) {
      const std::string& t = entries_[i].text;
      if (prefix ? t.rfind(text, 0) == 0 : t == text) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace deskhelp::testing
