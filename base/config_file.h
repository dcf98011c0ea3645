// The host's configuration files: lines of "key = value". Blank lines and
// lines starting with '#' are skipped; spaces around the key and the value
// are dropped, and a value may stand in double quotes. A line that is not of
// that form, names an unknown key, or holds a control character is skipped
// with a problem noted; the rest of the file still counts. A later line for
// the same key replaces an earlier one.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deskhelp {

struct ConfigFile {
  bool found = false;  // the file exists (it may still be unreadable)
  std::vector<std::pair<std::string, std::string>> values;  // in file order
  std::vector<std::string> problems;                        // "PATH:LINE: what"
};

// Reads `text` as the file `name` (for the problems), taking only `keys`.
ConfigFile ParseConfigText(std::string_view text, const std::string& name,
                           std::span<const std::string_view> keys);

// Reads the file at `path`. A missing file is not found, without a
// problem; one that cannot be read, is not a regular file or is larger than
// 64 KiB is found, with a problem and no values.
ConfigFile ReadConfigFile(const std::string& path, std::span<const std::string_view> keys);

}  // namespace deskhelp
