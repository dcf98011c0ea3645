#include "runtime/task.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread_check.h"

namespace deskhelp::runtime {
namespace {

using Clock = std::chrono::steady_clock;

class TaskQueue {
 public:
  bool Post(Task task, Clock::time_point when) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Equal times keep posting order (multimap inserts after equal keys).
    tasks_.emplace(when, std::move(task));
    cv_.notify_one();
    return true;
  }

  // Runs tasks until Quit; with drain_on_close, runs what is due at the
  // time of Close and then returns.
  void Run() {
    std::unique_lock lock(mutex_);
    quit_ = false;
    for (;;) {
      if (quit_) return;
      if (tasks_.empty()) {
        if (closed_) return;
        cv_.wait(lock);
        continue;
      }
      auto first = tasks_.begin();
      if (!closed_ && first->first > Clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      Task task = std::move(first->second);
      tasks_.erase(first);
      lock.unlock();
      task();
      task = nullptr;  // captured references go before the lock is taken
      lock.lock();
    }
  }

  void Quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    cv_.notify_all();
  }

  // No more posts; Run returns once the queue is empty (delayed tasks run at
  // once).
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  // Drops everything still queued (outside the lock: tasks may post).
  void Clear() {
    std::multimap<Clock::time_point, Task> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(tasks_);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Task> tasks_;
  bool quit_ = false;
  bool closed_ = false;
};

struct Threads {
  TaskQueue queues[3];
  std::thread::id ui_thread;
  std::thread io;
  std::thread file;
};

std::mutex g_mutex;
std::shared_ptr<Threads> g_threads;  // guarded by g_mutex
thread_local int t_current = -1;

std::shared_ptr<Threads> Current() {
  std::lock_guard lock(g_mutex);
  return g_threads;
}

}  // namespace

bool PostDelayedTask(ThreadId thread, Task task, std::chrono::milliseconds delay) {
  auto threads = Current();
  if (!threads || !task) return false;
  return threads->queues[thread].Post(std::move(task), Clock::now() + delay);
}

bool PostTask(ThreadId thread, Task task) {
  return PostDelayedTask(thread, std::move(task), std::chrono::milliseconds(0));
}

bool CurrentlyOn(ThreadId thread) { return t_current == thread; }

void RunMessageLoop() {
  auto threads = Current();
  if (!threads) return;
  DH_CHECK(CurrentlyOn(TID_UI));
  threads->queues[TID_UI].Run();
}

void QuitMessageLoop() {
  if (auto threads = Current()) threads->queues[TID_UI].Quit();
}

TaskThreads::TaskThreads() {
  auto threads = std::make_shared<Threads>();
  threads->ui_thread = std::this_thread::get_id();
  t_current = TID_UI;
  {
    std::lock_guard lock(g_mutex);
    DH_CHECK(!g_threads);
    g_threads = threads;
  }
  auto start = [&threads](ThreadId id) {
    return std::thread([queue = &threads->queues[id], id] {
      t_current = id;
      queue->Run();
      t_current = -1;
    });
  };
  threads->io = start(TID_IO);
  threads->file = start(TID_FILE);
}

TaskThreads::~TaskThreads() {
  auto threads = Current();
  // The file thread may hand results to IO, so it stops first.
  threads->queues[TID_FILE].Close();
  threads->file.join();
  threads->queues[TID_IO].Close();
  threads->io.join();
  threads->queues[TID_UI].Close();
  {
    std::lock_guard lock(g_mutex);
    g_threads.reset();
  }
  threads->queues[TID_UI].Clear();
  t_current = -1;
}

}  // namespace deskhelp::runtime
