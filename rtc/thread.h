// A thread that runs posted tasks in order. It is started once, and stopping
// it (also by destruction) ends its loop and joins it; tasks not yet run are
// dropped. A thread never stops or destroys itself: that would join itself.
//
// Each thread runs a GLib main loop on a context of its own, made the
// thread-default context, so GLib and GStreamer objects created there attach
// their sources to it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace deskhelp::rtcengine {

// The posting end of a thread's queue. It may outlive the thread: posts after
// the thread stopped are dropped. Thread-safe.
class TaskQueue {
 public:
  explicit TaskQueue(GMainContext* context);
  ~TaskQueue();
  // False when the thread no longer takes tasks (the task is destroyed).
  bool Post(std::function<void()> task);
  bool IsCurrent() const;

 private:
  friend class Thread;
  static int Dispatch(void* self);
  void Close();
  void RunPending();

  GMainContext* context_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool open_ = true;
};

class Thread {
 public:
  explicit Thread(std::string name = "rtc");
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  // Starts the thread; false if it was started before.
  bool Start();
  // Ends the loop and joins. Must not be called on this thread.
  void Stop();
  bool IsCurrent() const;
  bool IsRunning() const { return started_ && !stopped_; }
  const std::string& name() const { return name_; }
  // The thread whose loop is running the caller, or null.
  static Thread* Current();

  void Post(std::function<void()> task) { queue_->Post(std::move(task)); }
  // Runs `task` on this thread once `delay` has passed; dropped unrun if
  // the thread stops first. Any thread.
  void PostDelayed(std::function<void()> task, std::chrono::milliseconds delay);
  std::shared_ptr<TaskQueue> queue() const { return queue_; }
  GMainContext* context() const { return context_; }

  // Runs `task` on this thread and waits for its result. On this thread it
  // runs at once. If the thread stops before running it, the task is dropped
  // and a value-initialised result is returned.
  template <typename F>
  auto Invoke(F&& task) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (IsCurrent()) return task();
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
    // The guard signals the waiter when the task has run or is destroyed
    // unrun, so the waiter never outlives the task's use of `result`.
    struct Done {
      explicit Done(std::shared_ptr<std::promise<void>> p) : promise(std::move(p)) {}
      Done(const Done&) = delete;
      Done& operator=(const Done&) = delete;
      ~Done() { promise->set_value(); }
      std::shared_ptr<std::promise<void>> promise;
    };
    auto done = std::make_shared<Done>(promise);
    queue_->Post([&result, &task, done]() {
      if constexpr (std::is_void_v<R>) {
        task();
        result.emplace(0);
      } else {
        result.emplace(task());
      }
    });
    done.reset();
    future.wait();
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return result ? std::move(*result) : R{};
    }
  }

 protected:
  // The body of the thread. The default runs posted tasks until Stop.
  // A subclass may replace it with a loop of its own that watches
  // IsQuitting(); its queue then is never served.
  virtual void Run();
  bool IsQuitting() const;

 private:
  std::string name_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::shared_ptr<TaskQueue> queue_;
  std::thread thread_;
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<bool> quitting_{false};
};

}  // namespace deskhelp::rtcengine
