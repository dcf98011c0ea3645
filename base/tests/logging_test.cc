/*
 * Tests the record format, the split between the file sink and the stderr threshold, and
 * whole-line writes under concurrent logging. Threshold and sinks are process-wide, so each test
 * that raises the threshold puts INFO back for the tests after it.
 */
#include "base/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace deskhelp::log {
namespace {

TEST(LoggingTest, RecordFormat) {
  EXPECT_EQ(FormatRecord("/src/session/conductor.cc", 123, Severity::INFO,
                         "Conductor::OnSignedIn"),
            "[conductor:123] INFO: Conductor::OnSignedIn");
  EXPECT_EQ(FormatRecord("peer_connection_client.cc", 7, Severity::WARNING, "x"),
            "[peer_connection_client:7] WARNING: x");
  EXPECT_EQ(SourceName("desktopcapturer"), "desktopcapturer");
}

TEST(LoggingTest, FileSinkKeepsEverySeverityWhileStderrFollowsThreshold) {
  // The process id keeps parallel runs apart; the sink appends, so a leftover file of the same
  // name would add its old records.
  std::string path = testing::TempDir() + "/log-" + std::to_string(getpid());
  ASSERT_TRUE(SetFileSink(path));
  SetStderrThreshold(Severity::ERROR);
  testing::internal::CaptureStderr();
  DH_LOG(INFO) << "quiet " << 1;
  DH_LOG(ERROR) << "loud " << 2;
  std::string err = testing::internal::GetCapturedStderr();
  SetStderrThreshold(Severity::INFO);

  EXPECT_EQ(err.find("quiet"), std::string::npos);
  // The search starts at the closing bracket, so the record's line number may change freely.
  EXPECT_NE(err.find("] ERROR: loud 2\n"), std::string::npos);
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("] INFO: quiet 1\n"), std::string::npos);
  EXPECT_NE(all.find("] ERROR: loud 2\n"), std::string::npos);
  unlink(path.c_str());
}

TEST(LoggingTest, RecordsFromManyThreadsNeverInterleave) {
  std::string path = testing::TempDir() + "/log-mt-" + std::to_string(getpid());
  ASSERT_TRUE(SetFileSink(path));
  // Silences stderr for the 800 records; the file sink ignores the threshold.
  SetStderrThreshold(Severity::NONE);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) DH_LOG(INFO) << "thread " << t << " record " << i;
    });
  for (auto& thread : threads) thread.join();
  SetStderrThreshold(Severity::INFO);
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines)
    ASSERT_NE(line.find("] INFO: thread "), std::string::npos) << line;
  // 4 threads times 200 records; a lost record or line feed would change the count.
  EXPECT_EQ(lines, 800);
  unlink(path.c_str());
}

}  // namespace
}  // namespace deskhelp::log
