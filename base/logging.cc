/*
 * Formats log messages and passes them to stderr, an optional file and registered sinks. A Message
 * collects text in its stream, and its destructor writes the finished record, so a statement's
 * output appears when the temporary object dies. One mutex covers the file, the sinks and the
 * writing, which keeps records from different threads whole. The threshold applies to stderr only.
 */
#include "base/logging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace deskhelp::log {
namespace {

std::atomic<Severity> g_threshold{Severity::INFO};

struct Sinks {
  std::mutex mutex;
  FILE* file = nullptr;                     // guarded by mutex
  std::vector<std::pair<int, Sink>> sinks;  // guarded by mutex
  int next_handle = 1;
};

Sinks& GetSinks() {
  static Sinks* sinks = new Sinks;  // never destroyed: logging works during exit
  return *sinks;
}

}  // namespace

std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::INFO:
      return "INFO";
    case Severity::WARNING:
      return "WARNING";
    case Severity::ERROR:
      return "ERROR";
    case Severity::NONE:
      break;
  }
  return "NONE";
}

void SetStderrThreshold(Severity threshold) { g_threshold.store(threshold); }
Severity StderrThreshold() { return g_threshold.load(); }

bool SetFileSink(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "a");
  if (!file) return false;
  // Line buffering hands each record to the system at its newline, so the file can be followed
  // while the program runs.
  std::setvbuf(file, nullptr, _IOLBF, 0);
  Sinks& sinks = GetSinks();
  std::lock_guard lock(sinks.mutex);
  // The old file is closed only after the new one has opened; a failed call leaves logging as it
  // was.
  if (sinks.file) std::fclose(sinks.file);
  sinks.file = file;
  return true;
}

int AddSink(Sink sink) {
  Sinks& sinks = GetSinks();
  std::lock_guard lock(sinks.mutex);
  int handle = sinks.next_handle++;
  sinks.sinks.emplace_back(handle, std::move(sink));
  return handle;
}

void RemoveSink(int handle) {
  Sinks& sinks = GetSinks();
  std::lock_guard lock(sinks.mutex);
  // An unknown handle removes nothing. Handles are not reused, so a stale one cannot hit a newer
  // sink.
  std::erase_if(sinks.sinks, [handle](const auto& entry) { return entry.first == handle; });
}

void InitFromEnvironment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = std::getenv("DESKHELP_LOG_FILE");
    // An unset or empty variable means no log file.
    if (path && *path && !SetFileSink(path))
      std::fprintf(stderr, "[logging] WARNING: cannot open log file %s\n", path);
  });
}

std::string_view SourceName(std::string_view file) {
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  if (auto dot = file.find('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  return file;
}

std::string FormatRecord(std::string_view file, int line, Severity severity,
                         std::string_view message) {
  std::string record;
  record.reserve(message.size() + 32);
  record += '[';
  record += SourceName(file);
  record += ':';
  record += std::to_string(line);
  record += "] ";
  record += SeverityName(severity);
  record += ": ";
  record += message;
  return record;
}

Message::Message(const char* file, int line, Severity severity)
    : file_(file), line_(line), severity_(severity) {}

Message::~Message() {
  std::string record = FormatRecord(file_, line_, severity_, stream_.str());
  record += '\n';
  Sinks& sinks = GetSinks();
  std::lock_guard lock(sinks.mutex);
  if (severity_ >= g_threshold.load()) std::fwrite(record.data(), 1, record.size(), stderr);
  if (sinks.file) std::fwrite(record.data(), 1, record.size(), sinks.file);
  if (!sinks.sinks.empty()) {
    std::string message = stream_.str();
    // Sinks run with the mutex held and get the bare text without the prefix. A sink must
    // therefore not log, add or remove sinks itself, as the mutex is not recursive.
    for (const auto& [handle, sink] : sinks.sinks) sink(SourceName(file_), severity_, message);
  }
}

}  // namespace deskhelp::log
