#include "base/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace deskhelp::log {
namespace {

TEST(LoggingTest, RecordFormat) {
  EXPECT_EQ(FormatRecord("/src/session/conductor.cc", 123, Severity::INFO, "Conductor::OnSignedIn"),
            "[conductor:123] INFO: Conductor::OnSignedIn");
  EXPECT_EQ(FormatRecord("peer_connection_client.cc", 7, Severity::WARNING, "x"),
            "[peer_connection_client:7] WARNING: x");
  EXPECT_EQ(SourceName("desktopcapturer"), "desktopcapturer");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(LoggingTest, FileSinkKeepsInfoAndAboveWhileStderrFollowsThreshold) {
  std::string path = testing::TempDir() + "/log-" + std::to_string(getpid());
  ASSERT_TRUE(SetFileSink(path));
  SetStderrThreshold(Severity::ERROR);
  testing::internal::CaptureStderr();
  DH_LOG(INFO) << "quiet " << 1;
  DH_LOG(ERROR) << "loud " << 2;
  std::string err = testing::internal::GetCapturedStderr();
  SetStderrThreshold(Severity::INFO);

  EXPECT_EQ(err.find("quiet"), std::string::npos);
  EXPECT_NE(err.find("] ERROR: loud 2\n"), std::string::npos);
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("] INFO: quiet 1\n"), std::string::npos);
  EXPECT_NE(all.find("] ERROR: loud 2\n"), std::string::npos);
  unlink(path.c_str());
}

TEST(LoggingTest, TimesAreUtcWithMilliseconds) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::system_clock;
  struct Case {
    long long ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {1798239291123, "2026-12-25T22:54:51.123Z"},
      {1835438400999, "2028-02-29T12:00:00.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatTime(Clock::time_point(milliseconds(c.ms))), c.text) << c.ms;
}

// The file is the user's alone and each of its lines starts with its time,
// however it was found; DEBUG stays out of it unless asked for.
TEST(LoggingTest, FileSinkIsTheUsersAloneAndTimesEachLine) {
  namespace fs = std::filesystem;
  const fs::path dir = testing::TempDir() + "/log-mode-" + std::to_string(getpid());
  fs::create_directories(dir);
  const mode_t old_mask = umask(022);
  struct Case {
    const char* name;
    int existing_mode;  // -1: no file there yet
    const char* existing_text;
  } cases[] = {
      {"new", -1, ""},
      {"readable-by-all", 0644, "older record\n"},
      {"writable-by-all", 0666, ""},
      {"set-id", 04755, "x\n"},
      {"already-private", 0600, "kept\n"},
  };
  const std::regex line_format(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[logging_test:\d+\] (INFO|WARNING): .*)");
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    if (c.existing_mode >= 0) {
      std::ofstream(path) << c.existing_text;
      ASSERT_EQ(chmod(path.c_str(), c.existing_mode), 0);
    }
    ASSERT_TRUE(SetFileSink(path)) << c.name;
    EXPECT_EQ(ModeOf(path), 0600u) << c.name;
    DH_LOG(DEBUG) << "hidden detail";
    DH_LOG(INFO) << "first " << c.name;
    DH_LOG(WARNING) << "second\nwith a line feed inside";
    const std::string all = ReadAll(path);
    ASSERT_EQ(all.rfind(c.existing_text, 0), 0u) << c.name << ": the older text is kept";
    std::istringstream lines(all.substr(std::string(c.existing_text).size()));
    int timed = 0;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_match(line, line_format)) << c.name << ": " << line;
      ++timed;
    }
    EXPECT_EQ(timed, 2) << c.name << ":\n" << all;
    EXPECT_NE(all.find("] WARNING: second\\nwith a line feed inside\n"), std::string::npos);
    EXPECT_EQ(all.find("hidden detail"), std::string::npos) << c.name;
  }
  // Asked for, DEBUG records go to the file too.
  SetFileThreshold(Severity::DEBUG);
  DH_LOG(DEBUG) << "wanted detail";
  SetFileThreshold(Severity::INFO);
  EXPECT_NE(ReadAll(dir / "already-private").find("] DEBUG: wanted detail\n"), std::string::npos);
  umask(old_mask);
  fs::remove_all(dir);
}

// A link, a FIFO or a folder at the log's path is refused: nothing is
// written through a link, and nothing is created where it points.
TEST(LoggingTest, FileSinkRefusesWhatIsNotAPlainFile) {
  namespace fs = std::filesystem;
  const fs::path dir = testing::TempDir() + "/log-refuse-" + std::to_string(getpid());
  fs::create_directories(dir);
  const std::string kept = dir / "kept";
  const std::string nowhere = dir / "nowhere";
  const std::string folder = dir / "folder";
  const std::string fifo = dir / "fifo";
  const std::string link = dir / "link";
  const std::string dangling = dir / "dangling";
  std::ofstream(kept) << "someone else's\n";
  ASSERT_EQ(chmod(kept.c_str(), 0644), 0);
  fs::create_directory(folder);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink(kept, link);
  fs::create_symlink(nowhere, dangling);
  for (const std::string& path : {link, dangling, fifo, folder}) {
    EXPECT_FALSE(SetFileSink(path)) << path;
  }
  DH_LOG(INFO) << "must not reach the link's target";
  EXPECT_EQ(ReadAll(kept), "someone else's\n");
  EXPECT_EQ(ModeOf(kept), 0644u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
  EXPECT_EQ(ModeOf(fifo), 0644u);
  fs::remove_all(dir);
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
