// The child process of the tests: its output reaches the test on the pipe
// and in the file, the environment it gets, and Kill and Wait on a process
// that will not end by itself.
#include "testing/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace deskhelp::test {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessTest, LinesOnThePipeAndTheExitCode) {
  ChildProcess child({"sh", "-c", "echo one; printf 'two\\nthr'; sleep 0.2; echo ee; exit 3"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(10s), "one");
  EXPECT_EQ(child.ReadLine(10s), "two");
  // A line in two writes is one line.
  EXPECT_EQ(child.ReadLine(10s), "three");
  EXPECT_EQ(child.ReadLine(10s), std::nullopt) << "end of output";
  EXPECT_EQ(child.Wait(10s), 3);
}

TEST(ChildProcessTest, StdinAndEnvironment) {
  setenv("DESKHELP_TEST_KEPT", "kept", 1);
  setenv("DESKHELP_TEST_GONE", "there", 1);
  ChildProcess child({"sh", "-c",
                      "read line; echo \"$line|$DESKHELP_TEST_KEPT|${DESKHELP_TEST_GONE-unset}|"
                      "$DESKHELP_TEST_NEW\""},
                     /*pipe_stdin=*/true, "", {"DESKHELP_TEST_GONE", "DESKHELP_TEST_NEW=new"});
  ASSERT_TRUE(child.WriteLine("hello"));
  EXPECT_EQ(child.ReadLine(10s), "hello|kept|unset|new");
  EXPECT_EQ(child.Wait(10s), 0);
}

TEST(ChildProcessTest, BothOutputsInTheFileInItsFolder) {
  TempDir dir;
  ChildProcess child;
  ASSERT_TRUE(child.Start({"sh", "-c", "pwd; echo err >&2"}, {{"UNUSED", ""}}, dir.path(),
                          dir / "out.txt"));
  EXPECT_EQ(child.Wait(10s), 0);
  EXPECT_EQ(ReadFile(dir / "out.txt"), dir.path() + "\nerr\n");
}

TEST(ChildProcessTest, AMissingProgramDoesNotStart) {
  ChildProcess child;
  EXPECT_FALSE(child.Start({"/nonexistent/deskhelp-no-such-program"}));
  TempDir dir;
  ChildOptions options;
  options.cwd = dir / "missing";
  EXPECT_FALSE(child.Start({"true"}, options)) << "a folder that does not exist";
}

TEST(ChildProcessTest, WaitTimesOutAndKillEndsEvenAStoppedProcess) {
  ChildProcess child({"sleep", "60"});
  ASSERT_TRUE(child.started());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child.Wait(200ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  child.Signal(SIGSTOP);
  child.Kill();
  EXPECT_EQ(child.Wait(0ms), -SIGKILL);
  EXPECT_NE(kill(child.pid(), 0), 0) << "reaped";
}

TEST(ChildProcessTest, KillGroupEndsWhatTheProcessStarted) {
  ChildOptions options;
  options.own_group = true;
  ChildProcess child;
  // The shell prints its grandchild's pid, then waits for it.
  ASSERT_TRUE(child.Start({"sh", "-c", "sleep 60 & echo $!; wait"}, options));
  const std::optional<std::string> line = child.ReadLine(10s);
  ASSERT_TRUE(line);
  const pid_t grandchild = std::stoi(*line);
  child.KillGroup();
  EXPECT_EQ(child.Wait(0ms), -SIGKILL);
  // The grandchild is not ours to reap: dead once it is gone or a zombie
  // (no command line) waiting for whoever reaps orphans here.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = kill(grandchild, 0) != 0 ||
           ReadFile("/proc/" + std::to_string(grandchild) + "/cmdline").empty();
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace deskhelp::test
