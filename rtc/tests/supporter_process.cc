/*
 * Launches a Node child and exchanges JSON with it, one object per line, over its stdin and
 * stdout. Start blocks until the child reports ready, while a reader thread sorts incoming lines
 * into events for the handler and replies filed by id. Call sends a command under a fresh id and
 * sleeps until that id turns up; CallAsync returns once the write is over. Reader and callers
 * share replies_, ready_ and ended_ under mutex_, and write_mutex_ separately keeps outgoing lines
 * whole.
 */
#include "rtc/tests/supporter_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace deskhelp::rtcengine::testing {

SupporterProcess::SupporterProcess(EventHandler on_event) : on_event_(std::move(on_event)) {}

SupporterProcess::~SupporterProcess() {
  if (pid_ > 0) {
    Json::Value quit;
    quit["cmd"] = "quit";
    Write(quit);
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
    // Give the browser a moment to close, then end the whole group we made.
    int status = 0;
    bool exited = false;
    // 100 tries 50 ms apart give about 5 seconds. A child that exits in that time is reaped here,
    // so the blocking waitpid below runs only after a kill.
    for (int i = 0; i < 100 && !exited; ++i) {
      exited = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!exited) usleep(50 * 1000);
    }
    kill(-pid_, SIGKILL);
    if (!exited) waitpid(pid_, &status, 0);
  }
  // The join comes after the kill because the reader stops only when the pipe ends, and a
  // surviving process holding the write end would keep it open.
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
}

bool SupporterProcess::Start() {
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies on 0 and 1 do not
  // carry the flag and survive the exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const std::string log = "/tmp/deskhelp-supporter-" + std::to_string(getpid()) + ".log";
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the browser it starts can be ended with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const std::string script = std::string(DESKHELP_SOURCE_DIR) + "/tools/supporter/driver.js";
  char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
  const int rc = posix_spawnp(&pid_, "node", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // With the child's write end still open here, the reader would never see end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  std::unique_lock lock(mutex_);
  // Waking on ended_ too makes a child that dies during startup fail at once instead of after 30
  // seconds.
  return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return ready_ || ended_; }) &&
         ready_;
}

void SupporterProcess::ReadLoop() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    // A read may stop mid-line or bring several lines: after {"id":1}\n{"id" the first is handled
    // and {"id" stays in pending for the next read.
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      Json::Value message;
      Json::CharReaderBuilder builder;
      std::string errors;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      if (!reader->parse(line.data(), line.data() + line.size(), &message, &errors)) continue;
      if (message.isMember("event")) {
        const Json::Value& event = message["event"];
        if (event["type"].asString() == "ready") {
          std::lock_guard lock(mutex_);
          ready_ = true;
          cv_.notify_all();
        } else if (on_event_) {
          // Runs on the reader thread with no lock held. A handler that waits in Call would stall
          // until the timeout, since this same thread files the replies.
          on_event_(event);
        }
      } else if (message.isMember("id")) {
        std::lock_guard lock(mutex_);
        replies_[message["id"].asInt()] = message;
        cv_.notify_all();
      }
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

bool SupporterProcess::Write(const Json::Value& message) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string line = Json::writeString(builder, message) + "\n";
  std::lock_guard lock(write_mutex_);
  if (to_child_ < 0) return false;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(to_child_, line.data() + done, line.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Json::Value SupporterProcess::Call(const std::string& cmd, const Json::Value& arg, int timeout_ms,
                                   std::string* error) {
  int id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  Json::Value message;
  message["id"] = id;
  message["cmd"] = cmd;
  message["arg"] = arg;
  if (!Write(message)) {
    if (error) *error = "driver not running";
    return Json::Value();
  }
  std::unique_lock lock(mutex_);
  // The second count check separates a reply from a wake by ended_; a reply filed before the child
  // ended is still returned.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return replies_.count(id) > 0 || ended_; }) ||
      !replies_.count(id)) {
    if (error) *error = "no reply to " + cmd;
    return Json::Value();
  }
  Json::Value reply = replies_[id];
  replies_.erase(id);
  if (reply.isMember("error")) {
    if (error) *error = reply["error"].asString();
    return Json::Value();
  }
  return reply["result"];
}

void SupporterProcess::CallAsync(const std::string& cmd, const Json::Value& arg) {
  int id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  Json::Value message;
  message["id"] = id;
  message["cmd"] = cmd;
  message["arg"] = arg;
  Write(message);
}

}  // namespace deskhelp::rtcengine::testing
