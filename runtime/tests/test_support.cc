/*
 * Gives tests their surroundings: a private X display, temporary directories, zip files, local
 * ports and child processes. Helper processes for the display are started with posix_spawnp and
 * ended by StopChild, while ChildProcess forks by itself to set the directory and environment.
 * Process lookups read /proc, so they work on Linux only. DISPLAY is changed for the whole test
 * process, and children started later inherit it.
 */
#include "runtime/tests/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program. Passing it on gives children the current
// environment, including a DISPLAY set by setenv.
extern char** environ;

namespace deskhelp::testing {
namespace fs = std::filesystem;

namespace {

// Looks the program up in PATH and returns -1 on failure, which StopChild accepts. Both output
// streams open the file separately, so O_APPEND keeps one from overwriting the other.
pid_t Spawn(const std::vector<std::string>& argv, const char* output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, output, O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void StopChild(pid_t pid) {
  // For kill, 0 means the caller's whole process group and -1 every process it may signal, so an
  // unset pid must stop here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Allows about a second (100 times 10 ms) for a normal exit before SIGKILL. The waitpid calls
  // also reap the child, so no zombie stays behind.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

// Xvfb inherits the write end of a pipe, gets its descriptor number as an argument and writes the
// chosen display number there. *pid is set only on success.
std::string StartXvfb(const std::string& screen, int* pid) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  std::vector<std::string> args = {"Xvfb",     "-displayfd", std::to_string(fds[1]),
                                   "-screen",  "0",          screen,
                                   "-noreset", "-nolisten",  "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int rc = posix_spawnp(&child, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed, or the read below would block forever if
  // Xvfb died without writing.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return "";
  }
  // Xvfb writes the number once it accepts connections.
  std::string number;
  char c;
  while (number.size() < 8 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // Empty means the pipe closed before a number came. The child may still be running in either
  // case, so it is stopped.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    StopChild(child);
    return "";
  }
  *pid = child;
  return ":" + number;
}

XServer::XServer(bool window_manager) {
  const char* current = getenv("DISPLAY");
  had_previous_ = current != nullptr;
  if (current) previous_ = current;
  // On this path xvfb_ stays -1, which tells the destructor to leave DISPLAY alone.
  if (current && *current && !window_manager) {
    display_ = current;
    return;
  }
  int pid = -1;
  display_ = StartXvfb("1920x1080x24", &pid);
  if (display_.empty()) return;
  xvfb_ = pid;
  // Must come before the window manager starts, since openbox and xprop find the server through
  // DISPLAY.
  setenv("DISPLAY", display_.c_str(), 1);
  if (!display_.empty() && window_manager) {
    wm_ = Spawn({"openbox", "--sm-disable"}, "/dev/null");
    // The WM is up once it owns the WM_S0 selection; xprop shows it as the
    // _NET_SUPPORTING_WM_CHECK property on the root.
    WaitUntil(
        [&] {
          std::string cmd = "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window";
          return std::system(cmd.c_str()) == 0;
        },
        std::chrono::seconds(5));
  }
}

XServer::~XServer() {
  // The window manager goes first, while its server is still there.
  StopChild(wm_);
  StopChild(xvfb_);
  if (xvfb_ > 0) {
    // An unset DISPLAY and an empty one are different, so had_previous_ remembers which it was.
    if (had_previous_)
      setenv("DISPLAY", previous_.c_str(), 1);
    else
      unsetenv("DISPLAY");
  }
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "deskhelp-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place. On failure path_ stays empty and the destructor removes
  // nothing.
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

bool WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries, bool compress) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return false;
  for (const auto& [name, data] : entries) {
    // The last argument 0 means libzip neither owns nor copies the bytes. It reads them in
    // zip_close, so the entries must live until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    zip_int64_t index =
        zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    // The archive owns the source only once the add has succeeded, so a failed add leaves it to be
    // freed here. zip_discard then drops the archive without writing it.
    if (index < 0) {
      zip_source_free(source);
      zip_discard(archive);
      return false;
    }
    if (!compress) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
  }
  return zip_close(archive) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Directories are listed as well: a tree holding css/a.css gives "css" and "css/a.css". A missing
// dir gives an empty list.
std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    files.push_back(fs::relative(it->path(), dir).string());
  std::sort(files.begin(), files.end());
  return files;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which lets the kernel pick a free one; getsockname then reads which.
  // After the close another process may take it.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return open;
}

ChildProcess::~ChildProcess() {
  // A set status_ means the child was already reaped, and its pid may by now belong to another
  // process.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// True means only that the fork worked. Later failures show up as exit codes through Wait: 126 if
// cwd cannot be entered, 127 if the program cannot be run.
bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         const std::string& output_file) {
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Opened before chdir, so a relative output_file is resolved against the parent's directory
    // and not against cwd.
    int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : env) {
      // An empty value removes the variable, so a variable cannot be passed on as set but empty.
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Unlike Spawn, this does not search PATH, so argv[0] must be a path.
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    _exit(127);
  }
  return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // waitpid gives a child's status only once, so it is kept and returned again on later calls.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  // The raw status is stored: on Linux exit code 3 reads as 768, and WEXITSTATUS turns it back
  // into 3.
  if (WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) status_ = status;
  return status_;
}

void ChildProcess::Kill(int signal) {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

std::string CommandLineOf(pid_t pid) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel puts a NUL after each argument, so "a" and "b" become "a b " with a space at the
  // end.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

namespace {
// Fields of /proc/<pid>/stat after the command name: state, ppid, ...
bool ReadStat(pid_t pid, char* state, pid_t* ppid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a ')'. The last one ends
  // it: "7 (a) b) S 1" gives state S and parent 1.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(stat.substr(close + 2));
  in >> *state >> *ppid;
  return static_cast<bool>(in);
}
}  // namespace

std::vector<pid_t> ProcessesWithArgument(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Only the numeric names in /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = std::stoi(name);
    char state = 0;
    pid_t ppid = 0;
    // A process can end between the listing and this read; ReadStat then fails and the process is
    // skipped.
    if (!ReadStat(pid, &state, &ppid) || state == 'Z') continue;
    if (CommandLineOf(pid).find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Finds direct children only, not their descendants, and leaves out zombies that have not been
// reaped yet.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = std::stoi(name);
    char state = 0;
    pid_t ppid = 0;
    if (ReadStat(pid, &state, &ppid) && ppid == parent && state != 'Z') found.push_back(pid);
  }
  return found;
}

}  // namespace deskhelp::testing
