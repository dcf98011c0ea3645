/*
 * Runs a script under node with its stdin and stdout on pipes and trades one JSON message per line
 * with it. Start spawns the child and a reader thread, then blocks until the script reports ready;
 * commands belong after that. The reader passes events to the handler and files replies by id,
 * where the waiting Call picks them up under mutex_ and cv_. Writing has its own lock, so a slow
 * write does not stop the reader from delivering. The end of the output also wakes waiters, which
 * then need not sit out their timeout.
 */
#include "bench/stream/node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace deskhelp::bench {

NodeProcess::NodeProcess(std::string script, std::vector<std::string> env, EventHandler on_event)
    : script_(std::move(script)), env_(std::move(env)), on_event_(std::move(on_event)) {}

bool NodeProcess::Start(int timeout_ms) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. The dup2 copies made below as 0
  // and 1 lack the flag, so those survive the exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child's pid, which is what lets the destructor
  // signal kill(-pid_).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const std::string& e : env_) env_strings.push_back(e);
  // These pointers lead into env_strings, so they are collected once it is complete; growing it
  // later could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>("node"), script_.data(), nullptr};
  const int rc = posix_spawnp(&pid_, "node", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in_pipe[0]);
  // While this process held a write end of the output pipe, ReadLoop would not see end of file
  // when the child exits.
  close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  reader_ = std::thread(&NodeProcess::ReadLoop, this);
  std::unique_lock lock(mutex_);
  // A script that dies before it is ready ends the wait early through ended_, and Start returns
  // false.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return ready_ || ended_;
  }) && ready_;
}

NodeProcess::~NodeProcess() {
  if (pid_ > 0) {
    Json::Value quit;
    quit["cmd"] = "quit";
    Write(quit);
    bool exited = false;
    // Up to 100 polls of 50 ms give the script about five seconds to quit by itself.
    for (int i = 0; i < 100 && !exited; ++i) {
      exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited) usleep(50000);
    }
    if (!exited) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    } else {
      kill(-pid_, SIGKILL);  // anything the script left behind in its group
    }
  }
  if (to_child_ >= 0) close(to_child_);
  // The join returns once read sees end of file, which needs the group's copies of the write end
  // gone; hence the kill comes first. from_child_ is closed afterwards, so the reader cannot read
  // a closed or reused descriptor.
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
}

void NodeProcess::Write(const Json::Value& message) {
  Json::StreamWriterBuilder builder;
  // No indentation keeps the message on one line, as the newline marks its end.
  builder["indentation"] = "";
  const std::string line = Json::writeString(builder, message) + "\n";
  std::lock_guard lock(write_mutex_);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(to_child_, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += n;
  }
}

void NodeProcess::ReadLoop() {
  std::string buffer;
  char chunk[65536];
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (;;) {
    const ssize_t n = read(from_child_, chunk, sizeof(chunk));
    if (n <= 0) break;
    buffer.append(chunk, n);
    size_t end;
    // Reads do not follow line borders: a chunk may hold one whole message and half of the next,
    // and the half stays in buffer for the next read.
    while ((end = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      Json::Value message;
      std::string errors;
      if (!reader->parse(line.data(), line.data() + line.size(), &message, &errors)) continue;
      if (message.isMember("event")) {
        const Json::Value& event = message["event"];
        if (event["type"].asString() == "ready") {
          std::lock_guard lock(mutex_);
          ready_ = true;
          cv_.notify_all();
        } else if (event["type"].asString() == "fatal") {
          std::fprintf(stderr, "%s: %s\n", script_.c_str(), event["text"].asCString());
        } else if (on_event_) {
          // Runs on the reader thread without mutex_ held. The handler may use CallAsync on this
          // object, but a Call would block the thread that has to deliver its reply.
          on_event_(event);
        }
      } else if (message.isMember("id")) {
        std::lock_guard lock(mutex_);
        if (async_ids_.erase(message["id"].asInt())) {
          if (message.isMember("error")) {
            std::fprintf(stderr, "%s: %s\n", script_.c_str(), message["error"].asCString());
          }
          continue;
        }
        replies_[message["id"].asInt()] = message;
        cv_.notify_all();
      }
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

Json::Value NodeProcess::Call(const std::string& cmd, const Json::Value& arg, int timeout_ms) {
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
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a reply that came between Write and here is not
  // missed.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return replies_.count(id) || ended_; }) ||
      !replies_.count(id)) {
    return Json::Value();
  }
  Json::Value reply = replies_[id];
  replies_.erase(id);
  if (reply.isMember("error")) {
    std::fprintf(stderr, "%s %s: %s\n", script_.c_str(), cmd.c_str(), reply["error"].asCString());
    return Json::Value();
  }
  return reply["result"];
}

void NodeProcess::CallAsync(const std::string& cmd, const Json::Value& arg) {
  Json::Value message;
  {
    std::lock_guard lock(mutex_);
    // Registered before the command is written, so the reader already knows to drop the reply
    // however fast it comes.
    async_ids_.insert(next_id_);
    message["id"] = next_id_++;
  }
  message["cmd"] = cmd;
  message["arg"] = arg;
  Write(message);
}

}  // namespace deskhelp::bench
