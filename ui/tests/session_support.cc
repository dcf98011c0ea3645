/*
 * Sets up what a whole-session test needs around the shell: a painted root window, certificates, a
 * signaling server run by node, and a supporter process. ShellWorld fixes the order, because each
 * step feeds the next: the server needs the certificates, the environment needs the server's port,
 * and the shell starts last. Supporter collects events from a callback under mutex_, and the
 * test's thread reads or awaits them under the same lock.
 */
#include "ui/tests/session_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace deskhelp::testing {

using namespace std::chrono_literals;

void PaintRoot(int width, int height) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  ::Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSetForeground(display, gc, 0xF0F0F0);
  XFillRectangle(display, root, gc, 0, 0, width, height);
  XSetForeground(display, gc, kPatches[0].rgb);
  // On 1920 by 1080 the patches start at x = 1280, each 640 wide and 540 high. The sample points
  // of kPatches, near (1632, 216) and (1632, 864), then lie well inside them, away from blurred
  // edges.
  XFillRectangle(display, root, gc, width * 2 / 3, 0, width / 3, height / 2);
  XSetForeground(display, gc, kPatches[1].rgb);
  XFillRectangle(display, root, gc, width * 2 / 3, height / 2, width / 3, height / 2);
  XFreeGC(display, gc);
  // Waits until the X server has carried out the fills, so the root is painted when this function
  // returns.
  XSync(display, False);
  XCloseDisplay(display);
}

// The result of Start is not kept; after a failed first start port() is still -1, which
// ShellWorld::ok() tests.
Server::Server(std::string dir, int port, bool trace) : dir_(std::move(dir)), trace_(trace) {
  Start(port);
}

// Each start logs to a new file, since the port is read from the log and an old line must not
// match. A line with "listening 45123" sets port_ to 45123; this is how the port becomes known
// when 0 was passed. A failed restart leaves port_ as it was, so go by the returned value.
bool Server::Start(int port) {
  process_ = std::make_unique<ChildProcess>();
  log_ = dir_ + "/server-" + std::to_string(getpid()) + "-" + std::to_string(++starts_) + ".log";
  const std::string root = DESKHELP_SOURCE_DIR;
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "node",
                                   root + "/tools/signaling-server/server.js",
                                   "--port",
                                   std::to_string(port),
                                   "--cert",
                                   dir_ + "/certs/server.pem",
                                   "--key",
                                   dir_ + "/certs/server-key.pem"};
  if (trace_) argv.push_back("--trace");
  if (!process_->Start(argv, {}, root, log_)) return false;
  std::regex listening("listening (\\d+)");
  return WaitUntil(
      [&] {
        std::smatch match;
        std::string text = ReadFile(log_);
        if (!std::regex_search(text, match, listening)) return false;
        port_ = std::stoi(match[1]);
        return true;
      },
      20s);
}

// SIGKILL cannot be handled, so the server gets no chance to say goodbye to its clients. The wait
// matters to a restart on the same port, which a dying process may still hold.
void Server::Kill() {
  process_->Kill(SIGKILL);
  process_->Wait(5s);
}

std::string Server::Log() const { return ReadFile(log_); }

std::string MakeCertificates(const std::string& dir) {
  const std::string root = DESKHELP_SOURCE_DIR;
  std::system(
      (root + "/tools/signaling-server/make-certs " + dir + "/certs >/dev/null 2>&1").c_str());
  return dir + "/certs/ca.pem";
}

// Call it after the server has reported its port and before the shell's threads exist, since
// setenv is not safe while other threads read the environment.
void UseServer(const Server& server, const std::string& ca) {
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  setenv("DESKHELP_SIGNALING_URL", "wss://localhost", 1);
  setenv("DESKHELP_SIGNALING_PORT", std::to_string(server.port()).c_str(), 1);
  setenv("DESKHELP_RTC_LOOPBACK", "1", 1);  // candidates on 127.0.0.1 only
}

ShellWorld::ShellWorld(const std::function<void()>& prepare, const std::string& start_url,
                       bool trace_server)
    : x(/*window_manager=*/true), previous_(std::filesystem::current_path()) {
  // Must come before prepare(), which writes files by relative path, and before Host, which starts
  // the shell in the current directory.
  std::filesystem::current_path(dir.path());
  ca = MakeCertificates(dir.path());
  server = std::make_unique<Server>(dir.path(), 0, trace_server);
  UseServer(*server, ca);
  prepare();
  PaintRoot(1920, 1080);
  host = std::make_unique<Host>(start_url);
  // Chromium's start takes seconds on a busy machine.
  WaitUntil([&] { return host->WindowHandle() != 0; }, 60s);
}

// The shell ends first, while its server and the X server still run. The old directory is restored
// in the body because dir, a member, is destroyed only after it.
ShellWorld::~ShellWorld() {
  host.reset();
  server.reset();
  std::filesystem::current_path(previous_);
}

Supporter::Supporter(int port, const std::string& ca)
    : process_(
          std::string(DESKHELP_SOURCE_DIR) + "/tools/supporter/session_driver.js",
          {"DESKHELP_SIGNALING=https://localhost:" + std::to_string(port),
           "NODE_EXTRA_CA_CERTS=" + ca},
          [this](const Json::Value& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            cv_.notify_all();
          },
          ::testing::TempDir() + "/supporter-" + std::to_string(getpid()) + ".log") {}

// Returns a copy, so callers can loop over it without the lock while more events arrive.
std::vector<Json::Value> Supporter::Events() {
  std::lock_guard lock(mutex_);
  return events_;
}

Json::Value Supporter::WaitFor(const std::string& type, std::chrono::milliseconds timeout,
                               int count) {
  std::unique_lock lock(mutex_);
  Json::Value found;
  // Each wake-up counts again from the first event, so events that came before the call count too:
  // waiting for a "granted" that is already there returns at once. On timeout found is still null.
  cv_.wait_for(lock, timeout, [&] {
    int seen = 0;
    for (const auto& e : events_)
      if (e["type"].asString() == type && ++seen == count) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

int Supporter::Count(const std::string& type) {
  int seen = 0;
  for (const auto& e : Events())
    if (e["type"].asString() == type) ++seen;
  return seen;
}

std::vector<std::string> Supporter::HostTexts() {
  std::vector<std::string> texts;
  for (const auto& e : Events())
    if (e["type"].asString() == "host-text") texts.push_back(e["text"].asString());
  return texts;
}

}  // namespace deskhelp::testing
