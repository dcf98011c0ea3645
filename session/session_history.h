// The person's own list of past sessions: one record a session (who, when,
// how long, whether the supporter had control, how it ended), kept as JSON
// lines in sessions.jsonl under the person's data folder, and shown in the
// window. Nothing secret goes in: no room id or key, no description.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace deskhelp {

// How a session ended, as the record names it.
enum class SessionEnd {
  kPerson,            // "person": End session, or the window closed
  kSupporter,         // "supporter": the supporter ended it
  kConnectionFailed,  // "connection-failed": the connection to the supporter failed
  kCouldNotStart,     // "could-not-start": the host could not build it
  kHostClosed,        // "host-closed": the host went with the session running
};
const char* SessionEndName(SessionEnd end);

struct SessionRecord {
  std::string supporter;  // the name the request showed
  std::chrono::system_clock::time_point started;
  std::chrono::milliseconds duration{0};
  bool control = false;  // the supporter could drive mouse and keyboard at some time
  std::string ended;     // a SessionEndName
};

// One line of the file, without its line feed:
// {"supporter":"Sam","started":"2027-01-05T02:08:46.123Z","durationMs":1234,
//  "control":true,"ended":"person"} (the time in UTC).
std::string SessionRecordLine(const SessionRecord& record);
// False for a line that is not such a record (damaged, cut short, another
// kind of JSON).
bool ReadSessionRecordLine(const std::string& line, SessionRecord* record);

// The records in the file at `path`; the folder is made private (0700) and
// the file is this user's alone (0600), a link or another user's file at
// either refused (base/private_file.h). Not thread-safe: one thread uses it.
class SessionHistory {
 public:
  static constexpr size_t kKept = 200;

  explicit SessionHistory(std::string path, size_t kept = kKept);

  // $XDG_DATA_HOME/deskhelp/sessions.jsonl, by default
  // ~/.local/share/deskhelp/sessions.jsonl; empty when the environment says
  // neither.
  static std::string DefaultPath();

  // Oldest first. A damaged line is skipped; a file that is refused or
  // cannot be read gives none (logged).
  std::vector<SessionRecord> Read() const;
  // Adds `record` last and keeps the newest `kept`. False (logged) when the
  // folder or the file is refused or cannot be written.
  bool Add(const SessionRecord& record);

  const std::string& path() const { return path_; }

 private:
  std::vector<SessionRecord> ParseLines(const std::string& text) const;

  const std::string path_;
  const size_t kept_;
};

// The argument of the page's onSessionHistory(): a JSON array text, newest
// first, of {supporter, started (UTC text), durationMs, control, ended}.
std::string SessionHistoryPageJson(const std::vector<SessionRecord>& records);

// The session under way, as it will be recorded. One thread (the
// Conductor's control sequence).
class SessionRecorder {
 public:
  // A request from `supporter` is shown; the one granted last is the one a
  // session starts with.
  void Requested(const std::string& supporter);
  void Granted();
  // The session starts (again for every offer of it: only the first counts),
  // with the supporter's input allowed or not.
  void Started(bool control_allowed);
  void ControlChanged(bool allowed);
  bool running() const { return running_; }
  // The record of the session that ran; none when none ran.
  std::optional<SessionRecord> Ended(SessionEnd how);

 private:
  std::string requested_;
  std::string granted_;
  bool running_ = false;
  SessionRecord record_;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace deskhelp
