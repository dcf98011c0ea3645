// Chromium as a child process: a fresh profile directory, the DevTools pipe
// on fds 3 and 4, its own process group so that everything it starts can be
// stopped with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace deskhelp::runtime {

class DevToolsPipe;

class ChromiumProcess {
 public:
  struct Options {
    std::string binary;
    std::vector<std::string> switches;  // each "--name" or "--name=value"
  };

  // The switches every Chromium of ours gets: no first-run, background or
  // update traffic, quiet logs, and no sandbox when running as root.
  static std::vector<std::string> QuietSwitches();

  // Nullopt (and `error` set) when Chromium cannot be started.
  static std::unique_ptr<ChromiumProcess> Launch(const Options& options, std::string* error);
  ~ChromiumProcess();  // Stop(), then removes the profile directory

  pid_t pid() const { return pid_; }
  const std::string& profile_dir() const { return profile_dir_; }
  DevToolsPipe& pipe() { return *pipe_; }

  // Reaps the process if it has ended, waiting up to `timeout`. Returns the
  // wait status, or nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Ends the process (after `grace` for it to exit by itself) and every
  // process left in its group. Safe to call more than once.
  void Stop(std::chrono::milliseconds grace);
  // "exit code 0", "killed by signal 9", ...
  static std::string DescribeStatus(int status);

 private:
  ChromiumProcess() = default;

  pid_t pid_ = -1;
  bool stopped_ = false;
  std::optional<int> status_;
  std::string profile_dir_;
  std::unique_ptr<DevToolsPipe> pipe_;
};

}  // namespace deskhelp::runtime
