// The one logging facility of deskhelp.
//
// A record carries the source file (its base name without extension), the
// line, a severity and a message. Records at or above the stderr threshold go
// to stderr as "[conductor:123] INFO: Conductor::OnSignedIn"; when
// DESKHELP_LOG_FILE names a file, every record goes there too, whatever the
// threshold. Thread-safe: records from different threads never interleave.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace deskhelp::log {

enum class Severity { INFO = 0, WARNING = 1, ERROR = 2, NONE = 3 };

std::string_view SeverityName(Severity severity);

// Records below `threshold` are not written to stderr. Default: INFO.
void SetStderrThreshold(Severity threshold);
Severity StderrThreshold();

// Adds a sink that keeps every severity. Returns false if the file cannot be
// opened for appending. Called once at start-up from the environment.
bool SetFileSink(const std::string& path);

// A sink of our own, called for every record whatever the threshold, under
// the logging lock: it must not log. For tests that read what was logged.
using Sink =
    std::function<void(std::string_view source, Severity severity, std::string_view message)>;
int AddSink(Sink sink);  // returns a handle for RemoveSink
// After it returns the sink is called no more.
void RemoveSink(int handle);

// Reads DESKHELP_LOG_FILE once; safe to call more than once.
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
