#include "session/session_history.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <utility>

#include "base/logging.h"
#include "base/private_file.h"

namespace deskhelp {
namespace {

constexpr char kFileName[] = "sessions.jsonl";

std::string Folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string WriteCompact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

// "2027-01-05T02:08:46.123Z", as log::FormatTime writes it.
bool ParseUtcTime(const std::string& text, std::chrono::system_clock::time_point* time) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  char zone = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%n", &year, &month, &day, &hour,
                  &minute, &second, &millis, &zone, &used) != 8 ||
      zone != 'Z' || static_cast<size_t>(used) != text.size() || month < 1 || month > 12 ||
      day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || millis < 0)
    return false;
  struct tm utc {};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  const time_t seconds = timegm(&utc);
  *time = std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                                std::chrono::milliseconds(millis));
  return true;
}

Json::Value RecordValue(const SessionRecord& record) {
  Json::Value value(Json::objectValue);
  value["supporter"] = record.supporter;
  value["started"] = log::FormatTime(record.started);
  value["durationMs"] = static_cast<Json::Int64>(record.duration.count());
  value["control"] = record.control;
  value["ended"] = record.ended;
  return value;
}

}  // namespace

const char* SessionEndName(SessionEnd end) {
  switch (end) {
    case SessionEnd::kPerson:
      return "person";
    case SessionEnd::kSupporter:
      return "supporter";
    case SessionEnd::kConnectionFailed:
      return "connection-failed";
    case SessionEnd::kCouldNotStart:
      return "could-not-start";
    case SessionEnd::kHostClosed:
      return "host-closed";
  }
  return "unknown";
}

std::string SessionRecordLine(const SessionRecord& record) {
  return WriteCompact(RecordValue(record));
}

bool ReadSessionRecordLine(const std::string& line, SessionRecord* record) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  // A file the person can edit is read strictly, and jsoncpp's own limits
  // throw rather than fail.
  try {
    if (!reader->parse(line.data(), line.data() + line.size(), &value, nullptr)) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (!value.isObject() || !value["supporter"].isString() || !value["started"].isString() ||
      !value["durationMs"].isInt64() || !value["control"].isBool() || !value["ended"].isString())
    return false;
  SessionRecord read;
  if (!ParseUtcTime(value["started"].asString(), &read.started)) return false;
  const Json::Int64 duration = value["durationMs"].asInt64();
  if (duration < 0) return false;
  read.supporter = value["supporter"].asString();
  read.duration = std::chrono::milliseconds(duration);
  read.control = value["control"].asBool();
  read.ended = value["ended"].asString();
  *record = std::move(read);
  return true;
}

SessionHistory::SessionHistory(std::string path, size_t kept)
    : path_(std::move(path)), kept_(kept) {}

std::string SessionHistory::DefaultPath() {
  const std::string folder = DataFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  return folder.empty() ? folder : folder + "/" + kFileName;
}

std::vector<SessionRecord> SessionHistory::Read() const {
  std::string text, error;
  if (!ReadPrivateFile(path_, &text, &error)) {
    DH_LOG(WARNING) << "The list of past sessions cannot be read from " << path_ << ": " << error;
    return {};
  }
  return ParseLines(text);
}

std::vector<SessionRecord> SessionHistory::ParseLines(const std::string& text) const {
  std::vector<SessionRecord> records;
  std::istringstream lines(text);
  size_t damaged = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    SessionRecord record;
    if (ReadSessionRecordLine(line, &record))
      records.push_back(std::move(record));
    else
      ++damaged;
  }
  if (damaged) DH_LOG(WARNING) << "Skipped " << damaged << " damaged lines in " << path_;
  return records;
}

bool SessionHistory::Add(const SessionRecord& record) {
  std::string error;
  if (!MakePrivateFolder(Folder(path_), &error)) {
    DH_LOG(WARNING) << "The session is not recorded: its folder " << Folder(path_)
                    << " is refused: " << error;
    return false;
  }
  std::string text;
  if (!ReadPrivateFile(path_, &text, &error)) {
    DH_LOG(WARNING) << "The session is not recorded: " << path_ << " is refused: " << error;
    return false;
  }
  // Damaged lines go with the rewrite; the newest kept_ stay.
  std::vector<SessionRecord> records = ParseLines(text);
  records.push_back(record);
  const size_t first = records.size() > kept_ ? records.size() - kept_ : 0;
  std::string out;
  for (size_t i = first; i < records.size(); ++i) out += SessionRecordLine(records[i]) + "\n";
  if (!WritePrivateFile(path_, out, &error)) {
    DH_LOG(WARNING) << "The session is not recorded in " << path_ << ": " << error;
    return false;
  }
  return true;
}

std::string SessionHistoryPageJson(const std::vector<SessionRecord>& records) {
  Json::Value list(Json::arrayValue);
  for (auto it = records.rbegin(); it != records.rend(); ++it) list.append(RecordValue(*it));
  return WriteCompact(list);
}

void SessionRecorder::Requested(const std::string& supporter) { requested_ = supporter; }

void SessionRecorder::Granted() { granted_ = requested_; }

void SessionRecorder::Started(bool control_allowed) {
  if (running_) return;
  running_ = true;
  record_ = SessionRecord();
  record_.supporter = granted_;
  record_.started = std::chrono::system_clock::now();
  record_.control = control_allowed;
  since_ = std::chrono::steady_clock::now();
}

void SessionRecorder::ControlChanged(bool allowed) {
  if (running_ && allowed) record_.control = true;
}

std::optional<SessionRecord> SessionRecorder::Ended(SessionEnd how) {
  if (!running_) return std::nullopt;
  running_ = false;
  record_.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - since_);
  record_.ended = SessionEndName(how);
  return std::exchange(record_, SessionRecord());
}

}  // namespace deskhelp
