// Reading a zip archive into memory, for serving its entries.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace deskhelp::runtime {

struct ZipLimits {
  size_t max_entry_size = 64u << 20;
  size_t max_total_size = 256u << 20;
  size_t max_entries = 100000;
};

// Every entry with a size above zero, keyed by its name in lower case.
// Directories, empty entries, entries over the limits and entries that fail
// to decompress or to match their checksum are left out. A missing or
// unreadable archive gives an empty map. Nothing is written anywhere.
std::map<std::string, std::string> ReadZipArchive(const std::string& path,
                                                  const std::string& password,
                                                  const ZipLimits& limits = {});

// MIME type by the extension of `path` (query and fragment already gone);
// "text/html" when there is none or it is unknown.
std::string MimeTypeForPath(const std::string& path);

// Drops everything from the first '?' or '#' on.
std::string StripQueryAndFragment(const std::string& url);

}  // namespace deskhelp::runtime
