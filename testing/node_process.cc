/*
 * Runs a Node script as a child and exchanges JSON messages with it, one per line, over its stdin
 * and stdout. A reader thread sorts what comes back: the ready event releases Start, other events
 * go to the handler, and replies are matched by id to the Call that waits for them. mutex_ guards
 * the ids, replies and flags shared with that thread, while write_mutex_ guards the pipe to the
 * child.
 */
#include "testing/node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

extern char** environ;

namespace deskhelp::test {

NodeProcess::NodeProcess(std::string script, std::vector<std::string> env, EventHandler on_event,
                         std::string stderr_path)
    : script_(std::move(script)),
      env_(std::move(env)),
      on_event_(std::move(on_event)),
      stderr_path_(std::move(stderr_path)) {}

// The order matters: quit and a closed stdin ask the script to end, then the group is killed so
// that no member keeps stdout open, and the resulting end of file lets the reader finish.
// from_child_ is closed after the join because ReadLoop reads from it.
NodeProcess::~NodeProcess() {
  if (pid_ > 0) {
    Json::Value quit;
    quit["cmd"] = "quit";
    Write(quit);
    {
      std::lock_guard lock(write_mutex_);
      if (to_child_ >= 0) close(to_child_);
      to_child_ = -1;
    }
    // Give the browser it runs a moment to close, then end the whole group.
    bool exited = false;
    // Polls up to 100 times, 50 ms apart, so a script gets about 5 seconds.
    for (int i = 0; i < 100 && !exited; ++i) {
      exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited) usleep(50 * 1000);
    }
    kill(-pid_, SIGKILL);
    if (!exited) waitpid(pid_, nullptr, 0);
  }
  if (to_child_ >= 0) close(to_child_);
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
}

bool NodeProcess::Start(int timeout_ms) {
  int in_pipe[2], out_pipe[2];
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
  if (!stderr_path_.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that the browser it starts ends with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Our environment, with the given entries replacing those of their name.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // The equals sign stays in the name, so a given PATH=/x replaces PATH=/bin but not PATHEXT=a.
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& given : env_) replaced = replaced || given.rfind(name, 0) == 0;
    if (!replaced) env_strings.push_back(std::move(entry));
  }
  env_strings.insert(env_strings.end(), env_.begin(), env_.end());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>("node"), script_.data(), nullptr};
  const int rc = posix_spawnp(&pid_, "node", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies of these ends. If the parent kept the write end of out_pipe,
  // ReadLoop would not see end of file.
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
  // Also wakes on ended_, so a script that dies early fails at once instead of using up the
  // timeout.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
    return ready_ || ended_;
  }) && ready_;
}

bool NodeProcess::Write(const Json::Value& message) {
  Json::StreamWriterBuilder builder;
  // Without indentation the message stays on one line, which matters because a line feed marks its
  // end.
  builder["indentation"] = "";
  const std::string line = Json::writeString(builder, message) + "\n";
  // Held for the whole loop so that lines from several threads do not mix.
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

void NodeProcess::ReadLoop() {
  std::string pending;
  char buffer[65536];
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (;;) {
    const ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      Json::Value message;
      std::string errors;
      // Lines that are not JSON are skipped.
      if (!reader->parse(line.data(), line.data() + line.size(), &message, &errors)) continue;
      if (message.isMember("event")) {
        const Json::Value& event = message["event"];
        if (event["type"].asString() == "ready") {
          std::lock_guard lock(mutex_);
          ready_ = true;
          cv_.notify_all();
        } else {
          if (event["type"].asString() == "fatal")
            std::fprintf(stderr, "%s: %s\n", script_.c_str(), event["text"].asString().c_str());
          // Runs on the reader thread without mutex_. The handler must not use Call, which would
          // wait for a reply that only this thread can read; CallAsync does not wait.
          if (on_event_) on_event_(event);
        }
      } else if (message.isMember("id")) {
        std::lock_guard lock(mutex_);
        // No caller waits for these ids, so the reply is dropped instead of being stored in
        // replies_.
        if (async_ids_.erase(message["id"].asInt())) {
          if (message.isMember("error"))
            std::fprintf(stderr, "%s: %s\n", script_.c_str(), message["error"].asString().c_str());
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

// Returns null on failure, but a null result looks the same, so a caller who must tell them apart
// passes error, which is written only on failure.
Json::Value NodeProcess::Call(const std::string& cmd, const Json::Value& arg, int timeout_ms,
                              std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error)
      *error = why;
    else
      std::fprintf(stderr, "%s %s: %s\n", script_.c_str(), cmd.c_str(), why.c_str());
    return Json::Value();
  };
  int id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  Json::Value message;
  message["id"] = id;
  message["cmd"] = cmd;
  message["arg"] = arg;
  // mutex_ is not held while writing: ReadLoop needs it to store replies, and if it were blocked,
  // both pipes could fill up and neither side would move on.
  if (!Write(message)) return fail("not running");
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return replies_.count(id) > 0 || ended_; }) ||
      !replies_.count(id)) {
    lock.unlock();
    return fail("no reply");
  }
  Json::Value reply = std::move(replies_[id]);
  replies_.erase(id);
  lock.unlock();
  if (reply.isMember("error")) return fail(reply["error"].asString());
  return reply["result"];
}

void NodeProcess::CallAsync(const std::string& cmd, const Json::Value& arg) {
  Json::Value message;
  {
    std::lock_guard lock(mutex_);
    // Registered before the write, or a quick reply would land in replies_.
    async_ids_.insert(next_id_);
    message["id"] = next_id_++;
  }
  message["cmd"] = cmd;
  message["arg"] = arg;
  Write(message);
}

}  // namespace deskhelp::test
