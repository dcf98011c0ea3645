/*
 * Runs Chromium as a child process with a throw-away profile and makes sure that it and its
 * helpers end. Launch prepares the profile, two pipes and the arguments, spawns the child in a
 * process group of its own and gives the parent's pipe ends to DevToolsPipe. Wait reaps the child
 * and remembers its status, which Stop relies on before it kills what is left of the group. If
 * Launch fails midway, destroying the half-built object removes the profile directory.
 */
#include "runtime/chromium_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/logging.h"
#include "runtime/devtools_pipe.h"

extern char** environ;

namespace deskhelp::runtime {
namespace {

// The window should carry no title bar of Chromium's own: with the system
// title bar chosen, the window manager draws the frame, and the frame is
// what the program removes for a frameless window.
constexpr char kPreferences[] = R"({"browser":{"custom_chrome_frame":false}})";

// mkdtemp replaces the X's in place, hence the writable buffer. The preferences are written before
// Chromium starts, so that its first start already finds them. An empty result means failure, with
// `error` set.
std::string MakeProfileDir(std::string* error) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "deskhelp-chromium-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    *error = std::string("cannot create a profile directory: ") + strerror(errno);
    return "";
  }
  std::filesystem::create_directories(std::filesystem::path(tmpl) / "Default");
  std::ofstream(std::filesystem::path(tmpl) / "Default" / "Preferences") << kPreferences;
  return tmpl;
}

// True while a process of group `group` still runs. Zombies do not count:
// killed helpers wait for whoever adopted them to reap them.
bool GroupHasLiveProcess(pid_t group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or parentheses, as in
    // "123 (a) b) S 1 120". Searching for the last ')' leaves " S 1 120": state, parent, group. A
    // process that vanished before the read gives empty text and is skipped.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z') return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ChromiumProcess::QuietSwitches() {
  std::vector<std::string> switches = {
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-auto-reload",
      "--password-store=basic",
      "--test-type",
      "--log-level=3",  // Chromium's own messages only when fatal
  };
  // Chromium refuses to start as root with its sandbox on.
  if (geteuid() == 0) switches.push_back("--no-sandbox");
  return switches;
}

std::unique_ptr<ChromiumProcess> ChromiumProcess::Launch(const Options& options,
                                                         std::string* error) {
  std::unique_ptr<ChromiumProcess> process(new ChromiumProcess);
  process->profile_dir_ = MakeProfileDir(error);
  if (process->profile_dir_.empty()) return nullptr;

  int to_chromium[2], from_chromium[2];
  // Close-on-exec keeps these descriptors out of other programs this process starts. The copies
  // made on 3 and 4 below do not carry the flag, so Chromium keeps them.
  if (pipe2(to_chromium, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return nullptr;
  }
  if (pipe2(from_chromium, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    close(to_chromium[0]);
    close(to_chromium[1]);
    return nullptr;
  }

  std::vector<std::string> args{options.binary, "--remote-debugging-pipe",
                                "--user-data-dir=" + process->profile_dir_};
  args.insert(args.end(), options.switches.begin(), options.switches.end());
  // argv points into the strings of `args`, so `args` must not change between here and the spawn.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With --remote-debugging-pipe, Chromium reads commands from descriptor 3 and writes replies and
  // events to 4. Everything from 5 up is closed in the child.
  posix_spawn_file_actions_adddup2(&actions, to_chromium[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from_chromium[1], 4);
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's pid. Stop depends on this when it signals
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // handling of these three, whatever this program has set for itself.
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGINT);
  sigaddset(&default_signals, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.binary.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends: a write end left open here would keep the reader from
  // seeing end of file when Chromium exits.
  close(to_chromium[0]);
  close(from_chromium[1]);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) {
    *error = "cannot start Chromium at " + options.binary + ": " + strerror(rc);
    close(to_chromium[1]);
    close(from_chromium[0]);
    return nullptr;
  }
  process->pid_ = pid;
  process->pipe_ = std::make_unique<DevToolsPipe>(to_chromium[1], from_chromium[0]);
  return process;
}

// Chromium is stopped first, so that it no longer writes to the profile while that is deleted. A
// failed deletion is ignored.
ChromiumProcess::~ChromiumProcess() {
  Stop(std::chrono::milliseconds(0));
  pipe_.reset();
  std::error_code ignored;
  if (!profile_dir_.empty()) std::filesystem::remove_all(profile_dir_, ignored);
}

// Polls about every 10 ms, and at least once even with a zero timeout. The status is kept because
// a process can be reaped only once; later calls return the stored value.
std::optional<int> ChromiumProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    // The real status cannot be had here, so 0 is stored, which DescribeStatus reports as "exit
    // code 0". An interrupted call is simply retried until the deadline.
    if (r < 0 && errno != EINTR) {  // not our child any more
      status_ = 0;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChromiumProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || stopped_) return;
  stopped_ = true;
  // Tests whether there is a status, not its value: a clean exit with status 0 counts as ended.
  if (!Wait(grace)) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // Chromium's helpers (zygote, renderers, GPU) share its process group;
  // whatever is left of it goes now.
  kill(-pid_, SIGKILL);
  // SIGKILL takes effect asynchronously, so this waits up to two seconds for the group to empty
  // before the caller goes on, for instance to delete the profile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (GroupHasLiveProcess(pid_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Takes the raw wait status, not an exit code: on Linux 256 gives "exit code 1" and 9 gives
// "killed by signal 9".
std::string ChromiumProcess::DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace deskhelp::runtime
