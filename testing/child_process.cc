/*
 * Starts a child with fork and exec, talks to it line by line over pipes, then ends and reaps it.
 * Start prepares arguments and environment, forks, and blocks on a report pipe until exec has
 * happened or failed. pid_ stays set after a fork, even if exec fails, so an object runs one
 * process at most. Wait fills status_ when it reaps the child, which keeps Signal and Kill from
 * hitting a reused pid.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace deskhelp::test {

namespace {

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool pipe_stdin,
                           const std::string& stderr_file, const std::vector<std::string>& env) {
  ChildOptions options;
  options.pipe_stdin = pipe_stdin;
  options.stderr_file = stderr_file;
  options.env = env;
  options.own_group = true;
  Start(argv, options);
}

// Ends only the process itself; others in its group are left to KillGroup.
ChildProcess::~ChildProcess() {
  Kill();
  if (out_fd_ >= 0) close(out_fd_);
  if (in_fd_ >= 0) close(in_fd_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         const std::string& output_file) {
  ChildOptions options;
  for (const auto& [name, value] : env)
    options.env.push_back(value.empty() ? name : name + "=" + value);
  options.cwd = cwd;
  options.output_file = output_file;
  return Start(argv, options);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (pid_ > 0 || argv.empty()) return false;
  // Everything the child needs is built before fork: only async-signal-safe
  // calls may follow it in a threaded process.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // Inherited entries named in options.env are left out, then given ones with an equals sign are
    // added: an inherited HOME=/a with HOME and X=1 given leaves just X=1.
    for (const std::string& given : options.env)
      replaced = replaced || NameOf(given) == NameOf(entry);
    if (!replaced) environment.push_back(std::move(entry));
  }
  for (const std::string& given : options.env)
    if (given.find('=') != std::string::npos) environment.push_back(given);
  // These pointers reach into the strings of environment, which must not grow from here on.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const bool to_file = !options.output_file.empty();
  int out[2] = {-1, -1}, in[2] = {-1, -1};
  if (!to_file && pipe2(out, O_CLOEXEC) != 0) return false;
  if (options.pipe_stdin && pipe2(in, O_CLOEXEC) != 0) {
    if (out[0] >= 0) close(out[0]), close(out[1]);
    return false;
  }
  // The child tells an exec failure through this pipe (closed on exec).
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  const char* output_file = options.output_file.c_str();
  const char* stderr_file = options.stderr_file.empty() ? nullptr : options.stderr_file.c_str();
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  const pid_t pid = fork();
  if (pid == 0) {
    // Done before exec, and Start waits for exec, so the group exists by the time a caller can use
    // KillGroup.
    if (options.own_group) setpgid(0, 0);
    if (to_file) {
      const int fd = open(output_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
    } else {
      dup2(out[1], 1);
      if (stderr_file) {
        const int fd = open(stderr_file, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) dup2(fd, 2);
      }
    }
    if (options.pipe_stdin) dup2(in[0], 0);
    int error = 0;
    // The output files are already open, so their relative paths count from the parent's
    // directory, while a relative argv[0] containing a slash counts from cwd.
    if (cwd && chdir(cwd) != 0) {
      error = errno;
    } else {
      execvpe(args[0], args.data(), envp.data());
      error = errno;
    }
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  // With the parent's copy open, the read below would not see end of file. A successful exec
  // closes the child's copy and read returns 0; a failed one delivers errno, and the child is then
  // reaped with code 127.
  close(report[1]);
  if (out[1] >= 0) close(out[1]);
  if (in[0] >= 0) close(in[0]);
  if (pid < 0) {
    close(report[0]);
    if (out[0] >= 0) close(out[0]);
    if (in[1] >= 0) close(in[1]);
    return false;
  }
  pid_ = pid;
  own_group_ = options.own_group;
  out_fd_ = out[0];
  in_fd_ = in[1];
  int error = 0;
  ssize_t n;
  do n = read(report[0], &error, sizeof error);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n > 0) {
    Wait(std::chrono::seconds(10));
    return false;
  }
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text is searched before the clock is checked, so a complete line is returned even
    // with a timeout of zero. From a chunk holding a, a line feed and bc, this call returns a and
    // keeps bc for the next. An unfinished last line is not returned at end of file.
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool ChildProcess::WriteLine(const std::string& line) {
  if (in_fd_ < 0) return false;
  const std::string data = line + "\n";
  return write(in_fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void ChildProcess::CloseStdin() {
  if (in_fd_ >= 0) close(in_fd_);
  // Keeps the destructor from closing a descriptor number that may be in use again.
  in_fd_ = -1;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid reports an exit only once, so the result is stored for later calls: exit code 3
      // gives 3, death by SIGKILL gives -9.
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

void ChildProcess::KillGroup() {
  if (pid_ <= 0) return;
  // status_ is not checked here because the group can outlive its first process, whose pid is also
  // the group's id. A negative pid addresses the whole group.
  if (own_group_) {
    kill(-pid_, SIGCONT);
    kill(-pid_, SIGKILL);
  }
  Kill();
}

}  // namespace deskhelp::test
