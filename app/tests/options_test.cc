// The host's command line: the checks themselves and the executable's
// answers (streams and exit codes) to --help, --version and mistakes.
#include "app/options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/version.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace deskhelp::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Runs the check inside the test process, without starting the executable; RunHost below covers
// the streams and exit codes.
CommandLineCheck Check(std::vector<const char*> args) {
  args.insert(args.begin(), "deskhelp");
  auto line = runtime::CommandLine::CreateCommandLine();
  line->InitFromArgv(static_cast<int>(args.size()), args.data());
  return CheckCommandLine(line);
}

// The error text is compared for accepted lines too, where it must stay empty. The last case shows
// that a lone -- ends the switches: the --help after it is a plain argument and is refused as one.
TEST(CommandLineCheckTest, AcceptsTheHostsOwnOptionsAndRefusesTheRest) {
  struct Case {
    std::vector<const char*> args;
    CommandLineCheck::Action action;
    std::string error;
  } cases[] = {
      {{}, CommandLineCheck::kRun, ""},
      {{"--url=https://example.test/a?b=c"}, CommandLineCheck::kRun, ""},
      {{"--url="}, CommandLineCheck::kRun, ""},
      {{"--help"}, CommandLineCheck::kPrintHelp, ""},
      {{"-h"}, CommandLineCheck::kPrintHelp, ""},
      {{"--version"}, CommandLineCheck::kPrintVersion, ""},
      {{"--version", "--help"}, CommandLineCheck::kPrintHelp, ""},
      // Sub-process roles: whatever else their launcher passes is theirs.
      {{"--type=renderer", "--lang=en-US", "--enable-features=X"}, CommandLineCheck::kRun, ""},
      {{"--type=gpu-process", "stray"}, CommandLineCheck::kRun, ""},
      {{"--bogus"}, CommandLineCheck::kUsageError, "unknown option --bogus"},
      {{"--help", "--bogus=1"}, CommandLineCheck::kUsageError, "unknown option --bogus"},
      // Switches that once reached Chromium are refused, the debugging
      // port among them (only DESKHELP_REMOTE_DEBUGGING opens it).
      {{"--remote-debugging-port=9339"},
       CommandLineCheck::kUsageError,
       "unknown option --remote-debugging-port"},
      {{"--no-sandbox"}, CommandLineCheck::kUsageError, "unknown option --no-sandbox"},
      {{"--help=yes"}, CommandLineCheck::kUsageError, "option --help takes no value"},
      {{"--version=2"}, CommandLineCheck::kUsageError, "option --version takes no value"},
      {{"extra"}, CommandLineCheck::kUsageError, "unexpected argument 'extra'"},
      {{"--url", "https://example.test/"},
       CommandLineCheck::kUsageError,
       "unexpected argument 'https://example.test/' (write --url=ADDRESS)"},
      {{"--", "--help"}, CommandLineCheck::kUsageError, "unexpected argument '--help'"},
  };
  for (const auto& c : cases) {
    // Joins the arguments for the trace, so a failure names the row it belongs to.
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    SCOPED_TRACE(shown);
    CommandLineCheck check = Check(c.args);
    EXPECT_EQ(check.action, c.action);
    EXPECT_EQ(check.error, c.error);
  }
}

// How a run ended: status is the exit code, or 128 plus the signal number when a signal ended it,
// as shells report it.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the executable to its end with stdout and stderr kept apart, in an
// empty working folder and without a display: none of these answers may
// need either.
Finished RunHost(const std::vector<std::string>& args, const TempDir& dir) {
  // Named before the fork because both sides need them: the child writes the files and the parent
  // reads them after the child has ended.
  std::string out = dir / "out", err = dir / "err";
  pid_t pid = fork();
  if (pid == 0) {
    // O_TRUNC empties the file first, so a second run in the same folder, as in the help test,
    // does not see the output of the one before.
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    // _exit, not exit: the child is a copy of the test process and must not run its exit handlers
    // or flush its buffers a second time. 126 here and 127 below stay apart from the codes 0, 1
    // and 2 of the program.
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    unsetenv("DISPLAY");
    // A known log path lets the help test prove that no log file was created.
    setenv("DESKHELP_LOG_FILE", (dir / "host.log").c_str(), 1);
    // execv takes char* but does not change the strings, hence the casts. The pointers refer to
    // args, which outlives the call, and the list has to end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(DESKHELP_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails, as it does not return otherwise.
    _exit(127);
  }
  Finished result;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is running, so this polls and can give up
  // after 20 s. The successful call also collects the child and fills status.
  bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds(20));
  if (!ended) {
    kill(pid, SIGKILL);
    // Waits for the killed child, so no zombie is left and status is valid below.
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "still running after 20 s";
  }
  // A usage error gives 2; a child killed after the time limit gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

TEST(CommandLineTest, HelpDescribesOptionsAndEnvironmentOnStdout) {
  TempDir dir;
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    Finished run = RunHost({option}, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // rfind from position 0 can match only at the very start, so this tests a prefix.
    EXPECT_EQ(run.out.rfind("usage: deskhelp [--url=ADDRESS]\n", 0), 0u) << run.out;
    for (const char* text : {"--url=ADDRESS",
                             "--version",
                             "/etc/deskhelp/deskhelp.conf",
                             "~/.config/deskhelp/deskhelp.conf",
                             "server = wss://HOST",
                             "ca_file =",
                             "DESKHELP_SIGNALING_URL",
                             "DESKHELP_SIGNALING_PORT",
                             "SSL_CERT_FILE",
                             "DESKHELP_BROWSER",
                             "/usr/lib/chromium/chromium",
                             "DESKHELP_LOG_FILE",
                             "DESKHELP_LOG_LEVEL",
                             "DESKHELP_REMOTE_DEBUGGING",
                             "127.0.0.1:PORT",
                             "127.0.0.1:8088",
                             "DESKHELP_RTC_LOOPBACK",
                             "DESKHELP_FRAME_STATS",
                             "ui.qz",
                             "2 on a usage error"})
      EXPECT_NE(run.out.find(text), std::string::npos) << text;
    // Answered before logging starts.
    EXPECT_FALSE(fs::exists(dir / "host.log"));
  }
}

TEST(CommandLineTest, VersionIsTheProjectVersion) {
  TempDir dir;
  Finished run = RunHost({"--version"}, dir);
  EXPECT_EQ(run.status, 0);
  // The newline comes from main, not from VersionLine.
  EXPECT_EQ(run.out, std::string("deskhelp ") + DESKHELP_VERSION + "\n");
  EXPECT_EQ(run.err, "");
  // A real version, as the project() call gives it.
  EXPECT_TRUE(std::string(DESKHELP_VERSION).find_first_of("0123456789") == 0) << DESKHELP_VERSION;
}

TEST(CommandLineTest, MistakesExitWithTwoAndSayWhatWasWrongOnStderr) {
  TempDir dir;
  // In the second case a valid --url comes first and must not hide the unknown switch after it.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "deskhelp: unknown option --bogus\n"},
      {{"--url=https://example.test/", "--remote-debugging-port=9339"},
       "deskhelp: unknown option --remote-debugging-port\n"},
      {{"stray"}, "deskhelp: unexpected argument 'stray'\n"},
      {{"--version=1"}, "deskhelp: option --version takes no value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Finished run = RunHost(c.args, dir);
    EXPECT_EQ(run.status, 2);
    // Whoever reads stdout gets nothing on a mistake; the whole answer is on stderr.
    EXPECT_EQ(run.out, "");
    // The hint is the same for each mistake, so it is added here and not in the table.
    EXPECT_EQ(run.err, c.message + "Try 'deskhelp --help' for more information.\n");
  }
}

// The runtime may start this executable with its sub-process switches; they
// must still end as they did (at once, 0), not as mistakes.
TEST(CommandLineTest, SubProcessSwitchesAreStillAccepted) {
  TempDir dir;
  // RunHost gives no display and an empty folder, so a 0 also shows that the role needs neither.
  Finished run = RunHost({"--type=renderer", "--lang=en-US", "--renderer-client-id=7"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  // stderr may hold other text; only the "deskhelp: " prefix that main puts before a usage error
  // is ruled out.
  EXPECT_EQ(run.err.find("deskhelp: "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace deskhelp::test
