// Test helpers: an X server for the test, zip files, temporary directories
// and child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace deskhelp::testing {

// Starts Xvfb with `screen` (e.g. "1920x1080x24") on a display number it
// picks itself (-displayfd), so that tests side by side never end up on
// one server. Returns ":N" and sets `pid`; empty on failure.
std::string StartXvfb(const std::string& screen, int* pid);

// An X display for the test. Reuses $DISPLAY when the runner set one and no
// window manager is asked for; otherwise starts Xvfb on a free display
// (and openbox on it with `window_manager`). Exports DISPLAY while alive.
class XServer {
 public:
  explicit XServer(bool window_manager = false);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  std::string previous_;
  bool had_previous_ = false;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a zip (stored, not compressed, unless `compress`).
bool WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries,
              bool compress = true);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// Every file under `dir`, relative paths, sorted.
std::vector<std::string> ListFiles(const std::string& dir);

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// True when something accepts connections on 127.0.0.1:port.
bool PortOpen(int port);

// A child process with its stderr (and stdout) in a file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills the process if still running
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd, const std::string& output_file);
  pid_t pid() const { return pid_; }
  // Exit status as waitpid gives it, or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill(int signal);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Live (non-zombie) processes whose command line contains `text`.
std::vector<pid_t> ProcessesWithArgument(const std::string& text);
std::vector<pid_t> ChildrenOf(pid_t parent);
std::string CommandLineOf(pid_t pid);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

}  // namespace deskhelp::testing
