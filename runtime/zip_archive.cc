/*
 * Unpacks a zip archive into memory and works out what a request for one of its entries needs: the
 * URL without its query and fragment, and a MIME type for the path. ReadZipArchive walks the index
 * in order, filters each entry by its metadata, and lets ReadEntry decompress it only if it fits
 * the limits. A bad entry is skipped and the walk goes on. Keys are in lower case, so a lookup has
 * to lower its path too.
 */
#include "runtime/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/logging.h"

namespace deskhelp::runtime {
namespace {

std::string Lower(std::string text) {
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct ZipCloser {
  // Discarding frees the archive without writing changes back, which fits a read-only open.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Reads exactly `size` bytes and then checks for the end of the entry, which
// makes libzip verify the checksum. False on any mismatch or error.
bool ReadEntry(zip_t* archive, zip_uint64_t index, size_t size, std::string* out) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return false;
  out->resize(size);
  size_t done = 0;
  while (done < size) {
    // A read may return fewer bytes than asked for, hence the loop. Zero here means the entry
    // ended before its stated size.
    zip_int64_t n = zip_fread(file.get(), out->data() + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  char extra;
  // One byte more means the entry is longer than stated, and a negative result is an error; both
  // give false.
  return zip_fread(file.get(), &extra, 1) == 0;
}

}  // namespace

std::map<std::string, std::string> ReadZipArchive(const std::string& path,
                                                  const std::string& password,
                                                  const ZipLimits& limits) {
  std::map<std::string, std::string> entries;
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &error));
  if (!archive) return entries;
  if (!password.empty()) zip_set_default_password(archive.get(), password.c_str());

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  size_t total = 0;
  // The limit counts index positions, so skipped entries use it up as well.
  for (zip_int64_t i = 0; i < count && static_cast<size_t>(i) < limits.max_entries; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), i, 0, &stat) != 0) continue;
    // Name and size are read only once libzip marks them as filled in.
    if (!(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE)) continue;
    std::string name = stat.name;
    if (stat.size == 0 || name.empty() || name.back() == '/') continue;
    // The size is tested before decompression, so an oversized entry costs no memory.
    if (stat.size > limits.max_entry_size || total + stat.size > limits.max_total_size) {
      DH_LOG(WARNING) << "archive " << path << ": entry " << name << " too large, skipped";
      continue;
    }
    std::string data;
    if (!ReadEntry(archive.get(), i, static_cast<size_t>(stat.size), &data)) {
      DH_LOG(WARNING) << "archive " << path << ": entry " << name << " unreadable, skipped";
      continue;
    }
    total += data.size();
    entries.emplace(Lower(std::move(name)), std::move(data));  // the first of a name wins
  }
  return entries;
}

std::string MimeTypeForPath(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"shtml", "text/html"},       {"xhtml", "application/xhtml+xml"},
      {"css", "text/css"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"json", "application/json"},
      {"txt", "text/plain"},        {"xml", "text/xml"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"ico", "image/x-icon"},      {"bmp", "image/bmp"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},
      {"pdf", "application/pdf"},
  };
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "text/html";
  std::string ext = Lower(path.substr(dot + 1));
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "text/html";
}

std::string StripQueryAndFragment(const std::string& url) {
  // Without either mark both finds give npos and the whole string stays. For "a.html#x?y" the
  // positions are 8 and 6, so "a.html" is left.
  return url.substr(0, std::min(url.find('?'), url.find('#')));
}

}  // namespace deskhelp::runtime
