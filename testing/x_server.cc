#include "testing/x_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "testing/wait.h"

extern char** environ;

namespace deskhelp::test {

namespace {

// SIGTERM, then SIGKILL after a second.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

pid_t SpawnQuiet(std::vector<std::string> args, int close_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int rc = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? child : -1;
}

}  // namespace

std::string StartXvfb(const std::string& screen, pid_t* pid) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t child = SpawnQuiet({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                  screen, "-noreset", "-nolisten", "tcp"},
                                 fds[0]);
  close(fds[1]);
  if (child <= 0) {
    close(fds[0]);
    return "";
  }
  // Xvfb writes the number once it accepts connections.
  std::string number;
  char c;
  while (number.size() < 8 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    Stop(child);
    return "";
  }
  *pid = child;
  return ":" + number;
}

std::unique_ptr<Xvfb> Xvfb::Start(int width, int height) {
  pid_t pid = -1;
  const std::string display =
      StartXvfb(std::to_string(width) + "x" + std::to_string(height) + "x24", &pid);
  if (display.empty()) return nullptr;
  return std::unique_ptr<Xvfb>(new Xvfb(pid, display));
}

void Xvfb::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

Xvfb::~Xvfb() { Kill(); }

XServer::XServer(bool window_manager) {
  const char* current = getenv("DISPLAY");
  had_previous_ = current != nullptr;
  if (current) previous_ = current;
  if (current && *current && !window_manager) {
    display_ = current;
    return;
  }
  xvfb_ = Xvfb::Start(1920, 1080);
  if (!xvfb_) return;
  display_ = xvfb_->display();
  setenv("DISPLAY", display_.c_str(), 1);
  if (window_manager) {
    wm_ = SpawnQuiet({"openbox", "--sm-disable"});
    // The WM is up once it owns the WM_S0 selection; xprop shows it as the
    // _NET_SUPPORTING_WM_CHECK property on the root.
    WaitUntil(
        [&] {
          return std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window") ==
                 0;
        },
        std::chrono::seconds(5));
  }
}

XServer::~XServer() {
  Stop(wm_);
  if (xvfb_) {
    xvfb_.reset();
    if (had_previous_)
      setenv("DISPLAY", previous_.c_str(), 1);
    else
      unsetenv("DISPLAY");
  }
}

}  // namespace deskhelp::test
