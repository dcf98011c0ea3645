// The engine's threads: tasks in order, waits, stopping; and that a
// ThreadSanitizer build sees a race between tasks of two of them.
#include "rtc/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace deskhelp::rtcengine {
namespace {

// ---- threads --------------------------------------------------------------------

TEST(ThreadTest, InvokeRunsOnTheThreadAndWaits) {
  Thread thread("test");
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start());
  EXPECT_FALSE(thread.IsCurrent());
  const std::thread::id caller = std::this_thread::get_id();
  const std::thread::id ran_on = thread.Invoke([] { return std::this_thread::get_id(); });
  EXPECT_NE(ran_on, caller);
  EXPECT_TRUE(thread.Invoke([&] { return thread.IsCurrent() && Thread::Current() == &thread; }));
  // On its own thread Invoke runs at once instead of waiting for itself.
  EXPECT_EQ(thread.Invoke([&] { return thread.Invoke([] { return 7; }); }), 7);
}

TEST(ThreadTest, TasksRunInOrderFromManyThreads) {
  Thread thread("test");
  thread.Start();
  std::vector<int> seen;  // touched on `thread` only
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) thread.Post([&seen, v = p * 1000 + i] { seen.push_back(v); });
    });
  }
  for (auto& t : posters) t.join();
  const std::vector<int> result = thread.Invoke([&] { return seen; });
  ASSERT_EQ(result.size(), 800u);
  // Each poster's tasks keep their order.
  std::vector<int> last(4, -1);
  for (int v : result) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(ThreadTest, StopDropsPendingTasksAndWakesWaiters) {
  auto thread = std::make_unique<Thread>("test");
  thread->Start();
  std::mutex mutex;
  std::condition_variable cv;
  bool blocked = false, release = false;
  thread->Post([&] {
    std::unique_lock lock(mutex);
    blocked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return blocked; });
  }
  std::atomic<bool> ran{false};
  std::atomic<bool> invoke_returned{false};
  int invoke_result = -1;
  std::thread waiter([&] {
    invoke_result = thread->Invoke([&] {
      ran = true;
      return 5;
    });
    invoke_returned = true;
  });
  // Most often the waiter's task is queued by now; if not, Invoke finds the
  // queue closed, which the checks below accept as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto queue = thread->queue();
  std::thread stopper([&] { thread->Stop(); });
  // The blocked task is released only once Stop has closed the queue, so
  // the waiter's task cannot run, however slowly the stopper starts.
  while (queue->Post([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  waiter.join();
  EXPECT_TRUE(invoke_returned);
  EXPECT_FALSE(ran);
  EXPECT_EQ(invoke_result, 0);
  // The queue outlives its thread but takes nothing more.
  EXPECT_FALSE(queue->Post([] {}));
  EXPECT_EQ(thread->Invoke([] { return 9; }), 0);
  thread.reset();
  EXPECT_FALSE(queue->Post([] {}));
}

// ---- sanitizer coverage ------------------------------------------------------------

#if defined(__SANITIZE_THREAD__)
#define RTC_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RTC_TEST_TSAN 1
#endif
#endif

#ifdef RTC_TEST_TSAN
int racy_value = 0;

// Two of our threads write one value in a task each, with nothing between.
void RaceBetweenTasks() {
  Thread a("race-a");
  Thread b("race-b");
  a.Start();
  b.Start();
  a.Post([] { racy_value = 1; });
  b.Post([] { racy_value = 2; });
  a.Invoke([] {});
  b.Invoke([] {});
  std::printf("%d\n", racy_value);
}
#endif

// Every task of ours runs with GLib's main loop below it on the stack. The
// sanitizer's settings must not hide a race in our code for that. Only a
// ThreadSanitizer build has the test: elsewhere it could only skip.
#ifdef RTC_TEST_TSAN
TEST(SanitizerCoverageTest, RaceBetweenTasksOfTwoThreadsIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* options = std::getenv("TSAN_OPTIONS");
  setenv("TSAN_OPTIONS", (std::string(options ? options : "") + " halt_on_error=1").c_str(), 1);
  EXPECT_DEATH(RaceBetweenTasks(), "ThreadSanitizer: data race");
}
#endif

}  // namespace
}  // namespace deskhelp::rtcengine
