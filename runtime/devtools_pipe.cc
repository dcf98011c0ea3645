#include "runtime/devtools_pipe.h"

#include <errno.h>
#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>

#include "base/logging.h"
#include "runtime/utf8.h"

namespace deskhelp::runtime {
namespace {

// Writes all of `data`. SIGPIPE is blocked on this thread meanwhile and one
// raised by the write is taken back, so that a Chromium that has gone makes
// the write fail instead of ending the program, whatever the process's
// SIGPIPE disposition.
bool WriteAll(int fd, const std::string& data) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  size_t done = 0;
  bool broken = false;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (broken && !was_pending) {
    const timespec no_wait = {0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return done == data.size();
}

}  // namespace

DevToolsPipe::DevToolsPipe(int write_fd, int read_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

DevToolsPipe::~DevToolsPipe() {
  CloseWrite();
  if (reader_.joinable()) reader_.join();
  if (read_fd_ >= 0) close(read_fd_);
}

void DevToolsPipe::Start(EventCallback on_event, ClosedCallback on_closed) {
  on_event_ = std::move(on_event);
  on_closed_ = std::move(on_closed);
  reader_ = std::thread([this] { ReadLoop(); });
}

void DevToolsPipe::CloseWrite() {
  std::lock_guard lock(write_mutex_);
  if (write_fd_ >= 0) close(write_fd_);
  write_fd_ = -1;
}

bool DevToolsPipe::Send(const std::string& method, const Json::Value& params,
                        const std::string& session_id, ReplyCallback reply) {
  const bool has_reply = static_cast<bool>(reply);
  int id;
  {
    std::lock_guard lock(state_mutex_);
    if (closed_) return false;
    id = next_id_++;
    // Registered before the write: the reply may come as soon as it is out.
    if (reply) pending_[id] = std::move(reply);
  }
  Json::Value message(Json::objectValue);
  message["id"] = id;
  message["method"] = method;
  message["params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
  if (!session_id.empty()) message["sessionId"] = session_id;
  // jsoncpp's own escaping of non-ASCII text decodes bad sequences wrongly
  // (a truncated one swallows the character after it), and Chromium answers
  // raw invalid UTF-8 with an error that has no id, so the text goes out as
  // UTF-8 made valid here.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, message);
  if (!IsValidUtf8(text)) text = ToValidUtf8(text);
  text.push_back('\0');

  bool written;
  {
    std::lock_guard lock(write_mutex_);
    written = write_fd_ >= 0 && WriteAll(write_fd_, text);
  }
  if (written || !has_reply) return written;
  std::lock_guard lock(state_mutex_);
  // When the reader has closed meanwhile, it has taken the reply and calls
  // it with ok = false: then it counts as sent, as the reply does run.
  return pending_.erase(id) == 0;
}

std::optional<Json::Value> DevToolsPipe::Call(const std::string& method, const Json::Value& params,
                                              const std::string& session_id,
                                              std::chrono::milliseconds timeout) {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    Json::Value result;
  };
  auto state = std::make_shared<State>();
  bool sent = Send(method, params, session_id, [state](bool ok, const Json::Value& result) {
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->ok = ok;
    state->result = result;
    state->cv.notify_all();
  });
  if (!sent) return std::nullopt;
  std::unique_lock lock(state->mutex);
  if (!state->cv.wait_for(lock, timeout, [&] { return state->done; }) || !state->ok)
    return std::nullopt;
  return state->result;
}

void DevToolsPipe::ReadLoop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(read_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1)
      Dispatch(buffer.substr(start, end - start));
    buffer.erase(0, start);
  }
  FailPending();
  if (on_closed_) on_closed_();
}

void DevToolsPipe::Dispatch(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value message;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &message, &errors) ||
      !message.isObject()) {
    DH_LOG(WARNING) << "DevTools: unreadable message dropped";
    return;
  }
  if (message.isMember("id")) {
    ReplyCallback reply;
    {
      std::lock_guard lock(state_mutex_);
      auto it = pending_.find(message["id"].asInt());
      if (it == pending_.end()) return;
      reply = std::move(it->second);
      pending_.erase(it);
    }
    if (message.isMember("error"))
      reply(false, message["error"]);
    else
      reply(true, message["result"]);
    return;
  }
  if (on_event_) on_event_(message);
}

void DevToolsPipe::FailPending() {
  std::map<int, ReplyCallback> pending;
  {
    std::lock_guard lock(state_mutex_);
    closed_ = true;
    pending.swap(pending_);
  }
  for (auto& [id, reply] : pending) reply(false, Json::Value());
}

}  // namespace deskhelp::runtime
