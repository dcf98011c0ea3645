// WaitUntil: true as soon as the condition holds, false only after the
// deadline, and a condition that comes true at the deadline still counts.
#include "testing/wait.h"

#include <gtest/gtest.h>

namespace deskhelp::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitUntilTest, ReturnsOnceTheConditionHolds) {
  int calls = 0;
  EXPECT_TRUE(WaitUntil([&] { return ++calls == 3; }, 10s, 1ms));
  EXPECT_EQ(calls, 3);
}

TEST(WaitUntilTest, GivesUpAtTheDeadlineNotBefore) {
  const auto start = Clock::now();
  int calls = 0;
  EXPECT_FALSE(WaitUntil([&] { return ++calls < 0; }, 150ms, 10ms));
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_GE(calls, 2);
}

TEST(WaitUntilTest, ChecksOnceMoreAtTheDeadline) {
  // A poll interval longer than the timeout: the second check falls on the
  // deadline and sees the condition that came true meanwhile.
  const auto start = Clock::now();
  EXPECT_TRUE(WaitUntil([&] { return Clock::now() - start >= 100ms; }, 100ms, 10s));
}

}  // namespace
}  // namespace deskhelp::test
