/*
 * Checks the task threads: order, delays, quitting and stopping. A TaskThreads object makes the
 * thread that creates it the UI thread, whose tasks run inside RunMessageLoop until
 * QuitMessageLoop, while IO and file tasks run on threads of their own. Destroying the object
 * finishes the queued IO and file work.
 */
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace deskhelp::runtime {
namespace {

using std::chrono::milliseconds;

TEST(TaskTest, TasksRunOnTheirThreadInOrder) {
  TaskThreads threads;
  EXPECT_TRUE(CurrentlyOn(TID_UI));
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> wrong_thread{0};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(PostTask(TID_IO, [&, i] {
      if (!CurrentlyOn(TID_IO)) ++wrong_thread;
      std::lock_guard lock(mutex);
      order.push_back(i);
    }));
  }
  // Posted to IO after the hundred tasks, so they have all run by the time the chain from IO to
  // file to UI ends the loop.
  PostTask(TID_IO, [] {
    PostTask(TID_FILE, [] {
      EXPECT_TRUE(CurrentlyOn(TID_FILE));
      PostTask(TID_UI, [] { QuitMessageLoop(); });
    });
  });
  RunMessageLoop();
  EXPECT_EQ(wrong_thread.load(), 0);
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(TaskTest, DelayedTasksRunAfterTheirDelayAndQuitFromAnotherThread) {
  TaskThreads threads;
  std::vector<int> order;
  auto start = std::chrono::steady_clock::now();
  // Posted first but expected second: the delay decides, not the order of posting.
  PostDelayedTask(
      TID_UI, [&] { order.push_back(2); }, milliseconds(60));
  PostTask(TID_UI, [&] { order.push_back(1); });
  std::thread other([] {
    std::this_thread::sleep_for(milliseconds(120));
    QuitMessageLoop();
  });
  RunMessageLoop();
  other.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(110));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(TaskTest, StoppingRunsQueuedWorkAndRefusesLaterPosts) {
  std::atomic<int> ran{0};
  {
    TaskThreads threads;
    for (int i = 0; i < 10; ++i) PostTask(TID_FILE, [&] { ++ran; });
    PostDelayedTask(
        TID_IO, [&] { ++ran; }, milliseconds(10000));
  }
  // Queued file and IO work runs before the threads stop, even if delayed.
  EXPECT_EQ(ran.load(), 11);
  EXPECT_FALSE(PostTask(TID_IO, [] {}));
  // With TaskThreads gone, the test's thread no longer counts as the UI thread.
  EXPECT_FALSE(CurrentlyOn(TID_UI));
}

}  // namespace
}  // namespace deskhelp::runtime
