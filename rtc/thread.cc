#include "rtc/thread.h"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>

#include "base/logging.h"
#include "rtc/handover.h"

namespace deskhelp::rtcengine {
namespace {
thread_local Thread* current_thread = nullptr;
thread_local TaskQueue* current_queue = nullptr;
}  // namespace

TaskQueue::TaskQueue(GMainContext* context) : context_(g_main_context_ref(context)) {}

TaskQueue::~TaskQueue() {
  if (context_) g_main_context_unref(context_);
}

bool TaskQueue::Post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (!open_) {
    lock.unlock();
    return false;  // `task` is destroyed here, outside the lock
  }
  tasks_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &TaskQueue::Dispatch, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  return true;
}

bool TaskQueue::IsCurrent() const { return current_queue == this; }

int TaskQueue::Dispatch(void* self) {
  static_cast<TaskQueue*>(self)->RunPending();
  return G_SOURCE_REMOVE;
}

void TaskQueue::RunPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    scheduled_ = false;
  }
  while (!batch.empty()) {
    std::function<void()> task = std::move(batch.front());
    batch.pop_front();
    task();
  }
}

void TaskQueue::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    dropped.swap(tasks_);
    // A queue kept by someone after its thread ended must not keep the
    // thread's context (and its wake-up descriptor) alive.
    if (context_) g_main_context_unref(context_);
    context_ = nullptr;
  }
  // Destroyed outside the lock: a dropped Invoke wakes its waiter here.
}

Thread::Thread(std::string name)
    : name_(std::move(name)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)),
      queue_(std::make_shared<TaskQueue>(context_)) {}

Thread::~Thread() {
  Stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool Thread::Start() {
  if (started_) return false;
  started_ = true;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    current_thread = this;
    current_queue = queue_.get();
    g_main_context_push_thread_default(context_);
    Run();
    g_main_context_pop_thread_default(context_);
    current_queue = nullptr;
    current_thread = nullptr;
  });
  return true;
}

void Thread::Run() {
  // The loop may have been asked to quit before it started running.
  if (!quitting_) g_main_loop_run(loop_);
}

void Thread::Stop() {
  if (!started_ || stopped_) {
    queue_->Close();
    return;
  }
  if (IsCurrent()) {
    DH_LOG(ERROR) << "Thread " << name_ << " asked to stop itself";
    std::abort();
  }
  quitting_ = true;
  queue_->Close();
  // Quitting from here races with the loop's start; a task on the loop
  // makes sure the quit lands after g_main_loop_run began.
  g_main_loop_quit(loop_);
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](void* loop) -> int {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
  thread_.join();
  stopped_ = true;
}

void Thread::PostDelayed(std::function<void()> task, std::chrono::milliseconds delay) {
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(delay.count(), 0)));
  auto* held = new std::function<void()>(std::move(task));
  HandOver(held);
  // Handed to the loop's thread, run there, and freed with the source (also
  // when the thread's context goes unrun).
  g_source_set_callback(
      source,
      [](void* data) -> int {
        TakeOver(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held,
      [](void* data) {
        TakeOver(data);
        delete static_cast<std::function<void()>*>(data);
      });
  g_source_attach(source, context_);
  g_source_unref(source);
}

bool Thread::IsCurrent() const { return current_thread == this; }

bool Thread::IsQuitting() const { return quitting_; }

Thread* Thread::Current() { return current_thread; }

}  // namespace deskhelp::rtcengine
