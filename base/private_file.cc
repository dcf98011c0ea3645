#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace deskhelp {
namespace {

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

bool FailErrno(std::string* error, const std::string& what) {
  return Fail(error, what + ": " + std::strerror(errno));
}

// What is wrong with the plain file `st` describes; "" when it is this
// user's plain file.
std::string FileProblem(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != geteuid()) return "it is another user's";
  return "";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::string DataFolder(const char* xdg_data_home, const char* home) {
  if (xdg_data_home && xdg_data_home[0] == '/') return std::string(xdg_data_home) + "/deskhelp";
  if (home && home[0] == '/') return std::string(home) + "/.local/share/deskhelp";
  return "";
}

bool MakePrivateFolder(const std::string& folder, std::string* error) {
  if (folder.empty() || folder[0] != '/') return Fail(error, "not an absolute path");
  // Each missing parent too; the ones there are left as they are.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return FailErrno(error, "cannot make " + prefix);
    if (slash == std::string::npos) break;
  }
  // O_NOFOLLOW: a link planted at the folder's path is refused.
  Fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st {};
      const bool link = lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      return Fail(error, link ? "it is a symbolic link" : "it is not a folder");
    }
    return FailErrno(error, "cannot open it");
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return FailErrno(error, "cannot read its status");
  if (st.st_uid != geteuid()) return Fail(error, "it is another user's");
  if ((st.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0)
    return FailErrno(error, "cannot set its mode to 0700");
  return true;
}

bool ReadPrivateFile(const std::string& path, std::string* content, std::string* error) {
  content->clear();
  // O_NONBLOCK: a FIFO at the path must not hang us; it is refused below.
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return true;
    if (errno == ELOOP) return Fail(error, "it is a symbolic link");
    return FailErrno(error, "cannot open it");
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return FailErrno(error, "cannot read its status");
  if (std::string problem = FileProblem(st); !problem.empty()) return Fail(error, problem);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(error, "cannot read it");
    if (n == 0) break;
    content->append(buffer.data(), static_cast<size_t>(n));
  }
  return true;
}

bool WritePrivateFile(const std::string& path, const std::string& content, std::string* error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (std::string problem = FileProblem(st); !problem.empty()) return Fail(error, problem);
  } else if (errno != ENOENT) {
    return FailErrno(error, "cannot read its status");
  }
  // The rename below replaces whatever is at the path then, a link planted
  // meanwhile included, and never writes through it.
  std::string temporary = path + ".XXXXXX";
  Fd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return FailErrno(error, "cannot make a file beside it");
  auto discard = [&](const std::string& what) {
    const int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    return FailErrno(error, what);
  };
  if (fchmod(fd.get(), 0600) != 0) return discard("cannot set its mode to 0600");
  for (size_t written = 0; written < content.size();) {
    const ssize_t n = write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard("cannot write it");
    written += static_cast<size_t>(n);
  }
  if (fsync(fd.get()) != 0) return discard("cannot sync it");
  if (close(fd.release()) != 0) return discard("cannot close it");
  if (rename(temporary.c_str(), path.c_str()) != 0) return discard("cannot rename it");
  return true;
}

}  // namespace deskhelp
