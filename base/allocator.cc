#include "base/allocator.h"

#include <limits.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace deskhelp {

namespace {

constexpr std::string_view kHugePagesTunable = "glibc.malloc.hugetlb";

// The sanitizers bring their own allocator, which ignores glibc's settings.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = __GLIBC_PREREQ(2, 35);  // the first with the setting
#else
constexpr bool kGlibcAllocator = false;
#endif

// Carries GLIBC_TUNABLES as it was before the restart: "-" when unset,
// else "+" and the value. Its presence also marks the restarted program.
constexpr char kTunablesBefore[] = "DESKHELP_GLIBC_TUNABLES_BEFORE";

void RestoreTunables(const std::string& saved) {
  if (saved.starts_with('+')) {
    setenv("GLIBC_TUNABLES", saved.c_str() + 1, 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace

std::string TransparentHugePageMode() {
  // The modes with the one in force in brackets: "always [madvise] never".
  std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(file, modes);
  const size_t open = modes.find('['), close = modes.find(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return modes.substr(open + 1, close - open - 1);
}

std::optional<std::string> TunablesWithHugePages(const char* current) {
  const std::string_view tunables = current ? current : "";
  // name=value entries separated by colons.
  for (size_t start = 0; start <= tunables.size();) {
    size_t end = tunables.find(':', start);
    if (end == std::string_view::npos) end = tunables.size();
    const std::string_view entry = tunables.substr(start, end - start);
    if (entry.substr(0, entry.find('=')) == kHugePagesTunable) return std::nullopt;
    start = end + 1;
  }
  std::string with(tunables);
  if (!with.empty()) with += ':';
  with += kHugePagesTunable;
  with += "=1";
  return with;
}

void RestartWithHugePagesForLargeBlocks(char* argv[]) {
  if (!kGlibcAllocator) return;
  if (const char* before = std::getenv(kTunablesBefore)) {
    // Restarted: glibc has read its settings, and the programs this one
    // starts (Chromium) get the person's own.
    const std::string saved = before;
    unsetenv(kTunablesBefore);
    RestoreTunables(saved);
    return;
  }
  if (getauxval(AT_SECURE)) return;  // glibc ignores the settings there
  // A tool that loads itself into the program (valgrind, heaptrack) would
  // lose it, or see it twice.
  if (std::getenv("LD_PRELOAD")) return;
  const char* current = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> tunables = TunablesWithHugePages(current);
  if (!tunables || TransparentHugePageMode() != "madvise") return;
  const std::string saved = current ? std::string("+") + current : "-";
  setenv(kTunablesBefore, saved.c_str(), 1);
  setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
  // By its own path, not /proc/self/exe, which would become the process's
  // name ("exe") in process listings.
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
    execv(path, argv);
  }
  // Not restarted: go on as before.
  unsetenv(kTunablesBefore);
  RestoreTunables(saved);
}

void SetUpAllocatorForStreaming() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void ReturnFreePagesAfterSession() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace deskhelp
