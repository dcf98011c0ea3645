// The DevTools protocol over Chromium's --remote-debugging-pipe: JSON
// messages separated by NUL bytes, commands on one pipe, replies and events
// on the other.
#pragma once

#include <json/value.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace deskhelp::runtime {

class DevToolsPipe {
 public:
  // `reply` gets the "result" member, or is called with ok = false and the
  // "error" member (or null when the pipe closed first).
  using ReplyCallback = std::function<void(bool ok, const Json::Value& result)>;
  // Called on the reader thread for each event, in arrival order; must not
  // block, nor Send (the reader must keep reading while a write waits for
  // Chromium, which may itself wait for us to read).
  using EventCallback = std::function<void(const Json::Value& message)>;
  // Called once on the reader thread when Chromium's end has closed.
  using ClosedCallback = std::function<void()>;

  // Takes ownership of both descriptors.
  DevToolsPipe(int write_fd, int read_fd);
  ~DevToolsPipe();  // closes the pipes and joins the reader

  void Start(EventCallback on_event, ClosedCallback on_closed);

  // Thread-safe. Each message is written whole, never interleaved with
  // another thread's, and the sends of one thread are written in the order
  // made. Strings that are not valid UTF-8 go with U+FFFD in place of each
  // bad sequence. Returns false, and never calls `reply`, when the message
  // could not be written (the pipe is closed, or Chromium has gone: no
  // SIGPIPE is raised); otherwise `reply` (which may be empty) runs once on
  // the reader thread, never inside Send.
  bool Send(const std::string& method, const Json::Value& params, const std::string& session_id,
            ReplyCallback reply);
  // Waits for the reply; never call it on the reader thread.
  std::optional<Json::Value> Call(const std::string& method, const Json::Value& params,
                                  const std::string& session_id, std::chrono::milliseconds timeout);

  // Closes our write end: Chromium takes that as the end of the session.
  // Waits for a write in progress.
  void CloseWrite();

 private:
  void ReadLoop();
  void Dispatch(const std::string& text);
  void FailPending();

  int read_fd_;
  EventCallback on_event_;
  ClosedCallback on_closed_;
  // Held only briefly, by senders and by the reader, which must never wait
  // for a write: guards next_id_, pending_, closed_.
  std::mutex state_mutex_;
  int next_id_ = 1;
  bool closed_ = false;
  std::map<int, ReplyCallback> pending_;
  // Held across a whole write so that messages do not interleave; never
  // taken by the reader. Guards write_fd_.
  std::mutex write_mutex_;
  int write_fd_;
  std::thread reader_;
};

}  // namespace deskhelp::runtime
