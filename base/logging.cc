#include "base/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace deskhelp::log {
namespace {

std::atomic<Severity> g_threshold{Severity::INFO};
std::atomic<Severity> g_file_threshold{Severity::INFO};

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

// One line of the log file: a record's own line feeds and carriage returns
// are written as \n and \r, so every line of the file starts with its time
// and no text in a record can pass for a record of its own.
std::string FileLine(std::string_view record) {
  std::string line;
  line.reserve(record.size() + 1);
  for (size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    if (c == '\n' && i + 1 < record.size())
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  return line;
}

}  // namespace

std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::DEBUG:
      return "DEBUG";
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

void SetFileThreshold(Severity threshold) { g_file_threshold.store(threshold); }
Severity FileThreshold() { return g_file_threshold.load(); }

bool SetFileSink(const std::string& path) {
  // O_NOFOLLOW: a link planted at the path is refused, not written through.
  // O_NONBLOCK: a FIFO there must not hang the start; it is refused below.
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno;
    close(fd);
    errno = S_ISREG(st.st_mode) ? error : 0;  // 0: not a regular file
    return false;
  }
  // Another user's file could be read by that user, whatever its mode. On
  // the opened file, fchmod narrows an older, wider mode.
  if (st.st_uid != geteuid()) errno = EPERM;
  if (st.st_uid != geteuid() || ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) ||
      fcntl(fd, F_SETFL, O_APPEND) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  FILE* file = fdopen(fd, "a");
  if (!file) {
    close(fd);
    return false;
  }
  std::setvbuf(file, nullptr, _IOLBF, 0);
  Sinks& sinks = GetSinks();
  std::lock_guard lock(sinks.mutex);
  if (sinks.file) std::fclose(sinks.file);
  sinks.file = file;
  return true;
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {  // before 1970: the fraction counts up from the second below
    millis += 1000;
    --seconds;
  }
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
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
    if (const char* level = std::getenv("DESKHELP_LOG_LEVEL"); level && *level) {
      if (std::strcmp(level, "debug") == 0) {
        SetStderrThreshold(Severity::DEBUG);
        SetFileThreshold(Severity::DEBUG);
      } else if (std::strcmp(level, "info") != 0) {
        std::fprintf(stderr, "[logging] WARNING: DESKHELP_LOG_LEVEL is info or debug, not %s\n",
                     level);
      }
    }
    const char* path = std::getenv("DESKHELP_LOG_FILE");
    if (path && *path && !SetFileSink(path)) {
      const int error = errno;
      std::fprintf(stderr, "[logging] WARNING: cannot open log file %s: %s\n", path,
                   error == ELOOP   ? "it is a symbolic link"
                   : error == 0     ? "it is not a regular file"
                   : error == EPERM ? "it is another user's, or its mode cannot be set to 0600"
                                    : std::strerror(error));
    }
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
  if (sinks.file && severity_ >= g_file_threshold.load()) {
    // Taken under the lock: the file's times never go backwards.
    std::string line = FormatTime(std::chrono::system_clock::now());
    line += ' ';
    line += FileLine(record);
    std::fwrite(line.data(), 1, line.size(), sinks.file);
  }
  if (!sinks.sinks.empty()) {
    std::string message = stream_.str();
    for (const auto& [handle, sink] : sinks.sinks) sink(SourceName(file_), severity_, message);
  }
}

}  // namespace deskhelp::log
