#include "base/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace deskhelp {
namespace {

constexpr size_t kMaxFileSize = 64 * 1024;

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

}  // namespace

ConfigFile ParseConfigText(std::string_view text, const std::string& name,
                           std::span<const std::string_view> keys) {
  ConfigFile file;
  file.found = true;
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto problem = [&](const std::string& what) {
      file.problems.push_back(name + ":" + std::to_string(number) + ": " + what);
    };
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      problem("not of the form key = value; skipped");
      continue;
    }
    const std::string_view key = Trim(line.substr(0, equals));
    std::string_view value = Trim(line.substr(equals + 1));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      problem("unknown setting \"" + std::string(key.substr(0, 40)) + "\"; skipped");
      continue;
    }
    if (HasControlCharacter(value)) {
      problem(std::string(key) + ": a control character in the value; skipped");
      continue;
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    file.values.emplace_back(std::string(key), std::string(value));
  }
  return file;
}

ConfigFile ReadConfigFile(const std::string& path, std::span<const std::string_view> keys) {
  ConfigFile file;
  // O_NONBLOCK: a FIFO at the path must not hang the start; it is refused.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return file;
    file.found = true;
    file.problems.push_back(path + ": cannot be read (" + std::strerror(errno) + ")");
    return file;
  }
  file.found = true;
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    file.problems.push_back(path + ": not a regular file; ignored");
  } else if (static_cast<size_t>(st.st_size) > kMaxFileSize) {
    file.problems.push_back(path + ": larger than 64 KiB; ignored");
  } else {
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxFileSize)
      text.append(buffer, static_cast<size_t>(got));
    if (got < 0) {
      file.problems.push_back(path + ": cannot be read (" + std::strerror(errno) + ")");
      text.clear();
    } else if (text.size() > kMaxFileSize) {
      file.problems.push_back(path + ": larger than 64 KiB; ignored");
      text.clear();
    } else {
      ConfigFile parsed = ParseConfigText(text, path, keys);
      file.values = std::move(parsed.values);
      file.problems = std::move(parsed.problems);
    }
  }
  close(fd);
  return file;
}

}  // namespace deskhelp
