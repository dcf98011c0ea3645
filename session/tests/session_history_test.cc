// The person's list of past sessions: the records' lines, the store's file
// (written, read back, damaged lines, the cap, its modes, what it refuses)
// and the recorder of the session under way.
#include "session/session_history.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/private_file.h"
#include "testing/temp_dir.h"

namespace deskhelp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

SessionRecord Record(const std::string& supporter, int minute, bool control = true,
                     const std::string& ended = "person") {
  SessionRecord record;
  record.supporter = supporter;
  // 2027-01-05T02:MM:30.250Z
  record.started = std::chrono::system_clock::time_point(1799114400s + minute * 60s + 30s + 250ms);
  record.duration = 61500ms;
  record.control = control;
  record.ended = ended;
  return record;
}

std::vector<std::string> Names(const std::vector<SessionRecord>& records) {
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.supporter);
  return names;
}

TEST(SessionHistoryTest, LineIsReadBackAsWrittenAndOddLinesAreRefused) {
  const SessionRecord record = Record("Sam \"from\" IT \xE2\x80\xA8 Ünal", 8, false, "supporter");
  const std::string line = SessionRecordLine(record);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_NE(line.find(R"("started":"2027-01-05T02:08:30.250Z")"), std::string::npos) << line;
  SessionRecord read;
  ASSERT_TRUE(ReadSessionRecordLine(line, &read));
  EXPECT_EQ(read.supporter, record.supporter);
  EXPECT_EQ(read.started, record.started);
  EXPECT_EQ(read.duration, record.duration);
  EXPECT_EQ(read.control, false);
  EXPECT_EQ(read.ended, "supporter");

  const std::string good =
      R"({"supporter":"A","started":"2027-01-05T02:08:30.250Z","durationMs":5,"control":true,"ended":"person"})";
  ASSERT_TRUE(ReadSessionRecordLine(good, &read));
  for (
      const std::string& bad : {
          std::string(""), std::string("not json"),
          good.substr(0, good.size() / 2),  // cut short by a crash
          std::string("[1,2,3]"), std::string(R"({"supporter":"A"})"),
          good + "{}",  // two records run together
          std::string(
              R"({"supporter":7,"started":"2027-01-05T02:08:30.250Z","durationMs":5,"control":true,"ended":"person"})"),
          std::string(
              R"({"supporter":"A","started":"yesterday","durationMs":5,"control":true,"ended":"person"})"),
          std::string(
              R"({"supporter":"A","started":"2027-13-05T02:08:30.250Z","durationMs":5,"control":true,"ended":"person"})"),
          std::string(
              R"({"supporter":"A","started":"2027-01-05T02:08:30.250Z","durationMs":-5,"control":true,"ended":"person"})"),
          std::string(
              R"({"supporter":"A","started":"2027-01-05T02:08:30.250Z","durationMs":5,"control":"yes","ended":"person"})"),
          std::string(10000, '['),  // deeper than the reader goes
      }) {
    EXPECT_FALSE(ReadSessionRecordLine(bad, &read)) << bad.substr(0, 80);
  }
}

TEST(SessionHistoryTest, WritesPrivatelyReadsBackAndSkipsDamagedLines) {
  TempDir dir;
  // Folders that are not there yet are made, the last one 0700.
  const std::string folder = dir / "share/deskhelp";
  const std::string path = folder + "/sessions.jsonl";
  SessionHistory history(path);
  EXPECT_TRUE(history.Read().empty()) << "no file yet reads as no sessions";
  ASSERT_TRUE(history.Add(Record("Ada", 1)));
  ASSERT_TRUE(history.Add(Record("Bob", 2, false, "connection-failed")));
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Names(history.Read()), (std::vector<std::string>{"Ada", "Bob"}));
  EXPECT_EQ(history.Read()[1].ended, "connection-failed");
  EXPECT_EQ(test::ListFiles(folder), (std::vector<std::string>{"sessions.jsonl"}))
      << "no temporary file is left beside it";

  // A damaged line (a crash mid-write, an edit) is skipped, not fatal; the
  // next write leaves it out.
  WriteFile(path, ReadFile(path) + "{\"supporter\":\"Cut\n\xFF\xFE garbage\n\n");
  EXPECT_EQ(Names(history.Read()), (std::vector<std::string>{"Ada", "Bob"}));
  ASSERT_TRUE(history.Add(Record("Cy", 3)));
  EXPECT_EQ(Names(history.Read()), (std::vector<std::string>{"Ada", "Bob", "Cy"}));
  EXPECT_EQ(ReadFile(path).find("garbage"), std::string::npos);

  // Wider modes, left by someone's chmod, are narrowed at the next write.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(history.Add(Record("Di", 4)));
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  // The page's list: newest first, the time in UTC, nothing else added.
  Json::Value page;
  ASSERT_TRUE(Json::Reader().parse(SessionHistoryPageJson(history.Read()), page));
  ASSERT_TRUE(page.isArray());
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page[0]["supporter"].asString(), "Di");
  EXPECT_EQ(page[3]["supporter"].asString(), "Ada");
  EXPECT_EQ(page[3]["started"].asString(), "2027-01-05T02:01:30.250Z");
  EXPECT_EQ(page[3]["durationMs"].asInt64(), 61500);
  EXPECT_EQ(page[3]["control"].asBool(), true);
  EXPECT_EQ(page[3].getMemberNames(),
            (std::vector<std::string>{"control", "durationMs", "ended", "started", "supporter"}));
}

TEST(SessionHistoryTest, KeepsTheNewestUpToItsCap) {
  TempDir dir;
  SessionHistory history(dir / "sessions.jsonl", 5);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(history.Add(Record("S" + std::to_string(i), i)));
  EXPECT_EQ(Names(history.Read()), (std::vector<std::string>{"S7", "S8", "S9", "S10", "S11"}));
  EXPECT_EQ(SessionHistory::kKept, 200u);
}

// A link at the file's or the folder's path, something that is not a plain
// file, or another user's file: nothing is read through it or written
// through it, nothing is made where a link points.
TEST(SessionHistoryTest, RefusesLinksOddFilesAndOtherUsersFiles) {
  TempDir dir;
  const std::string target = dir / "target";
  WriteFile(target, SessionRecordLine(Record("Planted", 1)) + "\n");
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  const std::string elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(chmod(elsewhere.c_str(), 0755), 0);

  struct Case {
    const char* name;
    std::string path;
  };
  std::vector<Case> cases;
  fs::create_directory(dir / "a");
  fs::create_symlink(target, dir / "a/sessions.jsonl");
  cases.push_back({"file is a link", dir / "a/sessions.jsonl"});
  fs::create_directory(dir / "b");
  fs::create_symlink(dir / "nowhere", dir / "b/sessions.jsonl");
  cases.push_back({"file is a dangling link", dir / "b/sessions.jsonl"});
  fs::create_symlink(elsewhere, dir / "c");
  cases.push_back({"folder is a link", dir / "c/sessions.jsonl"});
  fs::create_directories(dir / "d/sessions.jsonl");
  cases.push_back({"file is a folder", dir / "d/sessions.jsonl"});
  fs::create_directory(dir / "e");
  ASSERT_EQ(mkfifo((dir / "e/sessions.jsonl").c_str(), 0600), 0);
  cases.push_back({"file is a FIFO", dir / "e/sessions.jsonl"});
  WriteFile(dir / "f", "");
  cases.push_back({"folder is a file", dir / "f/sessions.jsonl"});
  // Another user's: as root, a file given to nobody; otherwise one the
  // system owns, which this user cannot write anyway.
  if (geteuid() == 0) {
    fs::create_directory(dir / "g");
    WriteFile(dir / "g/sessions.jsonl", SessionRecordLine(Record("Other", 1)) + "\n");
    ASSERT_EQ(chmod((dir / "g/sessions.jsonl").c_str(), 0600), 0);
    ASSERT_EQ(chown((dir / "g/sessions.jsonl").c_str(), 65534, 65534), 0);
    cases.push_back({"file is another user's", dir / "g/sessions.jsonl"});
    fs::create_directory(dir / "h");
    ASSERT_EQ(chown((dir / "h").c_str(), 65534, 65534), 0);
    cases.push_back({"folder is another user's", dir / "h/sessions.jsonl"});
  } else {
    cases.push_back({"file is another user's", "/etc/passwd"});
    cases.push_back({"folder is another user's", "/etc/deskhelp-test-never/sessions.jsonl"});
  }

  for (const Case& c : cases) {
    SessionHistory history(c.path);
    EXPECT_TRUE(history.Read().empty()) << c.name;
    EXPECT_FALSE(history.Add(Record("Ada", 2))) << c.name;
  }
  EXPECT_EQ(ReadFile(target), SessionRecordLine(Record("Planted", 1)) + "\n");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(ModeOf(elsewhere), 0755u) << "a linked folder's mode is not changed";
  if (geteuid() == 0) {
    std::string content, error;
    EXPECT_FALSE(ReadPrivateFile(dir / "g/sessions.jsonl", &content, &error));
    EXPECT_EQ(error, "it is another user's");
  }
}

TEST(SessionHistoryTest, DataFolderFollowsTheEnvironment) {
  EXPECT_EQ(DataFolder("/x/data", "/home/p"), "/x/data/deskhelp");
  EXPECT_EQ(DataFolder(nullptr, "/home/p"), "/home/p/.local/share/deskhelp");
  EXPECT_EQ(DataFolder("", "/home/p"), "/home/p/.local/share/deskhelp");
  EXPECT_EQ(DataFolder("relative", "/home/p"), "/home/p/.local/share/deskhelp")
      << "a relative XDG_DATA_HOME is ignored, as the base directory rules say";
  EXPECT_EQ(DataFolder(nullptr, nullptr), "");
  EXPECT_EQ(DataFolder(nullptr, "relative"), "");
}

TEST(SessionRecorderTest, OneRecordPerSessionThatRan) {
  SessionRecorder recorder;
  EXPECT_FALSE(recorder.Ended(SessionEnd::kPerson)) << "no session ran";

  // A grant that was never used records nothing.
  recorder.Requested("Unused");
  recorder.Granted();
  EXPECT_FALSE(recorder.Ended(SessionEnd::kPerson));

  // The name granted, not a later request's (a second supporter denied
  // during the session).
  const auto before = std::chrono::system_clock::now();
  recorder.Requested("Ada");
  recorder.Granted();
  recorder.Started(false);
  recorder.Requested("Intruder");
  recorder.Started(false);  // a later offer of the same session
  std::this_thread::sleep_for(20ms);
  recorder.ControlChanged(false);
  std::optional<SessionRecord> first = recorder.Ended(SessionEnd::kSupporter);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->supporter, "Ada");
  EXPECT_GE(first->started, before);
  EXPECT_GE(first->duration, 20ms);
  EXPECT_FALSE(first->control) << "the switch stayed off";
  EXPECT_EQ(first->ended, "supporter");
  EXPECT_FALSE(recorder.Ended(SessionEnd::kPerson)) << "recorded once";

  // Control allowed for a moment counts.
  recorder.Requested("Bob");
  recorder.Granted();
  recorder.Started(false);
  recorder.ControlChanged(true);
  recorder.ControlChanged(false);
  std::optional<SessionRecord> second = recorder.Ended(SessionEnd::kConnectionFailed);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->supporter, "Bob");
  EXPECT_TRUE(second->control);
  EXPECT_EQ(second->ended, "connection-failed");
}

}  // namespace
}  // namespace deskhelp
