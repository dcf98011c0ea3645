/*
 * Tests how a ThreadChecker changes owner, that a failed check ends the process, and that a log
 * sink receives records until it is removed.
 */
#include "base/thread_check.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"

namespace deskhelp {
namespace {

TEST(ThreadCheckerTest, BoundToItsThreadUntilDetached) {
  ThreadChecker checker;
  EXPECT_TRUE(checker.CalledOnValidThread());
  bool other = true;
  // Joining at once makes the plain bool readable here without a race.
  std::thread([&] { other = checker.CalledOnValidThread(); }).join();
  EXPECT_FALSE(other);

  checker.Detach();
  std::thread([&] { other = checker.CalledOnValidThread(); }).join();
  EXPECT_TRUE(other);  // the first caller after Detach takes it
  // The finished thread's id is still stored, so the constructing thread stays shut out until
  // another Detach.
  EXPECT_FALSE(checker.CalledOnValidThread());
}

TEST(ThreadCheckerDeathTest, CheckStopsTheProcessInEveryBuild) {
  // The pattern is a regular expression, hence the escaped parentheses around the stringised macro
  // argument.
  EXPECT_DEATH(
      {
        ThreadChecker checker;
        std::thread([&] { DH_CHECK_THREAD(checker); }).join();
      },
      "Check failed: \\(checker\\).CalledOnValidThread\\(\\)");
}

TEST(LogSinkTest, SinkSeesEverySeverityUntilRemoved) {
  std::vector<std::string> seen;
  int handle =
      log::AddSink([&](std::string_view source, log::Severity severity, std::string_view message) {
        seen.push_back(std::string(source) + "|" + std::string(log::SeverityName(severity)) + "|" +
                       std::string(message));
      });
  log::SetStderrThreshold(log::Severity::NONE);
  DH_LOG(INFO) << "one " << 1;
  DH_LOG(WARNING) << "two";
  // The sink refers to the local vector, so it must be gone before the test returns.
  log::RemoveSink(handle);
  DH_LOG(ERROR) << "three";
  log::SetStderrThreshold(log::Severity::INFO);
  EXPECT_EQ(seen, (std::vector<std::string>{"thread_check_test|INFO|one 1",
                                            "thread_check_test|WARNING|two"}));
}

}  // namespace
}  // namespace deskhelp
