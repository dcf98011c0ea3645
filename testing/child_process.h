// A child process for tests: stdout on a pipe (read line by line) or, with
// stdout and stderr, in a file; stdin on a pipe if asked; waited for and
// killed on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace deskhelp::test {

struct ChildOptions {
  // "NAME=VALUE" adds or replaces a variable of this process's
  // environment; "NAME" alone removes it.
  std::vector<std::string> env;
  std::string cwd;
  // Both stdout and stderr go to this file (truncated). When empty, stdout
  // is on a pipe for ReadLine and stderr goes to `stderr_file` (appended)
  // or stays ours.
  std::string output_file;
  std::string stderr_file;
  bool pipe_stdin = false;
  // A process group of its own: a terminal's signals do not reach it, and
  // KillGroup ends what it started too.
  bool own_group = false;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts at once, stdout on a pipe, in a group of its own.
  explicit ChildProcess(const std::vector<std::string>& argv, bool pipe_stdin = false,
                        const std::string& stderr_file = "",
                        const std::vector<std::string>& env = {});
  ~ChildProcess();  // Kill()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is looked up on PATH. False when the process could not start
  // (or one was started before).
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options = {});
  // The same with the environment as a map (an empty value removes the
  // variable) and both outputs in `output_file`.
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd, const std::string& output_file);

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Next stdout line (without the line feed); nullopt on timeout or EOF.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  bool WriteLine(const std::string& line);
  void CloseStdin();

  void Signal(int sig);
  // Waits for the exit: the exit code, or -signal; nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGKILL (after SIGCONT, for a stopped process) and waits.
  void Kill();
  // SIGKILL to the whole group (own_group) and waits for the process.
  void KillGroup();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  bool own_group_ = false;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace deskhelp::test
