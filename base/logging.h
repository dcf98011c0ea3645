// The one logging facility of deskhelp.
//
// A record carries the source file (its base name without extension), the
// line, a severity and a message. Records at or above the stderr threshold go
// to stderr as "[conductor:123] INFO: Conductor::OnSignedIn"; when
// DESKHELP_LOG_FILE names a file, records at or above the file's threshold go
// there too, each after its time ("2027-01-04T22:54:51.123Z [conductor:123]
// INFO: ..."). The file is the user's alone (mode 0600). DEBUG records, which
// may carry what the supporter sent (descriptions, candidates, unreadable
// messages) in full, are written only where DESKHELP_LOG_LEVEL=debug asks for
// them. Thread-safe: records from different threads never interleave.
#pragma once

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace deskhelp::log {

enum class Severity { DEBUG = -1, INFO = 0, WARNING = 1, ERROR = 2, NONE = 3 };

std::string_view SeverityName(Severity severity);

// Records below `threshold` are not written to stderr. Default: INFO.
void SetStderrThreshold(Severity threshold);
Severity StderrThreshold();

// Records below `threshold` are not written to the log file. Default: INFO.
void SetFileThreshold(Severity threshold);
Severity FileThreshold();

// Appends records to the file at `path`, created with mode 0600; an existing
// file gets mode 0600 too. Returns false (and logs nothing) when it cannot be
// opened for appending, is not a regular file, or is a symbolic link (not
// followed, so nobody can point the log at a file of theirs). Called once at
// start-up from the environment.
bool SetFileSink(const std::string& path);

// "2027-01-04T22:54:51.123Z": the UTC time of `time` with milliseconds, as
// each line of the log file begins.
std::string FormatTime(std::chrono::system_clock::time_point time);

// A sink of our own, called for every record whatever the threshold, under
// the logging lock: it must not log. For tests that read what was logged.
using Sink =
    std::function<void(std::string_view source, Severity severity, std::string_view message)>;
int AddSink(Sink sink);  // returns a handle for RemoveSink
// After it returns the sink is called no more.
void RemoveSink(int handle);

// Reads DESKHELP_LOG_FILE and DESKHELP_LOG_LEVEL ("debug" lowers both
// thresholds to DEBUG) once; safe to call more than once.
void InitFromEnvironment();

// "src/session/conductor.cc" -> "conductor".
std::string_view SourceName(std::string_view file);

// Formats one record as written to every sink, without the line feed.
std::string FormatRecord(std::string_view file, int line, Severity severity,
                         std::string_view message);

class Message {
 public:
  Message(const char* file, int line, Severity severity);
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  Severity severity_;
  std::ostringstream stream_;
};

}  // namespace deskhelp::log

// DH_LOG(INFO) << "ScreenCapturer:Run start";
#define DH_LOG(severity) \
  ::deskhelp::log::Message(__FILE__, __LINE__, ::deskhelp::log::Severity::severity).stream()
