// Temporary folders and small file helpers for tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace deskhelp::test {

// A fresh folder under the temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// Every file under `dir`, relative paths, sorted.
std::vector<std::string> ListFiles(const std::string& dir);
// Writes a zip (stored, not compressed, unless `compress`).
bool WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries,
              bool compress = true);

// The repository root (for tools/ and node_modules/).
std::string SourceDir();

}  // namespace deskhelp::test
