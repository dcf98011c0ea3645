/*
 * Gives tests temporary folders, whole-file reads and writes, sorted listings and zip archives.
 * Most failures show in the result rather than as exceptions: an empty path, an empty string, a
 * shorter list or false.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef DESKHELP_SOURCE_DIR
#error DESKHELP_SOURCE_DIR must name the repository root
#endif

namespace deskhelp::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "deskhelp-test-XXXXXX").string();
  // mkdtemp writes over the X characters in place, so it needs the string's own buffer. If it
  // fails, path_ stays empty and the destructor removes nothing.
  if (char* made = mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // Errors land in `ec` and end the loop, so the files found until then are still returned.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    files.push_back(fs::relative(it->path(), dir).string());
  std::sort(files.begin(), files.end());
  return files;
}

bool WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries, bool compress) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return false;
  for (const auto& [name, data] : entries) {
    // The 0 means libzip neither copies nor frees the data. It reads the bytes only in zip_close,
    // so `entries` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    const zip_int64_t index =
        zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A successful zip_file_add hands the source to the archive; after a failed one it is still
      // ours to free. zip_discard then drops the archive without writing it.
      zip_source_free(source);
      zip_discard(archive);
      return false;
    }
    if (!compress) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
  }
  return zip_close(archive) == 0;
}

std::string SourceDir() { return DESKHELP_SOURCE_DIR; }

}  // namespace deskhelp::test
