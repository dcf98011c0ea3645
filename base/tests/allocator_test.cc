#include "base/allocator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace deskhelp {
namespace {

TEST(AllocatorTest, HugePagesAreAddedToTheTunablesUnlessAlreadySet) {
  struct Case {
    const char* current;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlbx=1", "glibc.malloc.hugetlbx=1:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", std::nullopt},
      {"glibc.malloc.hugetlb=2", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=0:glibc.malloc.check=3", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TunablesWithHugePages(c.current), c.expected) << (c.current ? c.current : "(unset)");
  }
}

struct ProbeResult {
  std::string tunables;
  unsigned long long huge_kb = 0;
  std::string name;
};

// Runs the probe with GLIBC_TUNABLES set to `tunables` (unset when null),
// and LD_PRELOAD to `preload`.
ProbeResult RunProbe(const char* tunables, const char* preload = nullptr) {
  std::string command = "env -u GLIBC_TUNABLES -u DESKHELP_GLIBC_TUNABLES_BEFORE -u LD_PRELOAD ";
  if (preload) command += std::string("LD_PRELOAD='") + preload + "' ";
  if (tunables) command += std::string("GLIBC_TUNABLES='") + tunables + "' ";
  command += ALLOCATOR_PROBE;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ProbeResult result;
  if (!pipe) return result;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("tunables=", 0) == 0) result.tunables = text.substr(9);
    if (text.rfind("huge_kb=", 0) == 0) result.huge_kb = std::stoull(text.substr(8));
    if (text.rfind("name=", 0) == 0) result.name = text.substr(5);
  }
  return result;
}

// The whole way: where the kernel gives huge pages only on request, the
// program restarts itself and a large block it touches is then backed by
// them, while the programs it starts get the settings it was given and it
// keeps its name; a huge-page setting given by the person stands, and a
// program with a tool loaded into it is left alone. Where the kernel gives
// them always or never, the program runs as it was started: its settings
// and name are the same, and the block is backed as the kernel decides
// (never: not at all; always: not asserted, the kernel may defer it).
TEST(AllocatorTest, RestartedProgramGetsHugePagesForLargeBlocks) {
  const std::string mode = TransparentHugePageMode();
  SCOPED_TRACE("the kernel's huge pages: " + mode);
  struct Case {
    const char* tunables;
    const char* preload;
    bool huge;
  };
  const Case cases[] = {
      {nullptr, nullptr, true},
      {"glibc.malloc.arena_max=4", nullptr, true},
      {"glibc.malloc.hugetlb=0", nullptr, false},
      // As valgrind and heaptrack load themselves: no restart under them.
      {nullptr, "libm.so.6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tunables ? c.tunables : "(unset)") + " preload " +
                 (c.preload ? c.preload : "none"));
    const ProbeResult result = RunProbe(c.tunables, c.preload);
    EXPECT_EQ(result.tunables, c.tunables ? c.tunables : "(unset)");
    EXPECT_EQ(result.name, "allocator_probe");  // as listed by ps and pgrep
    if (mode == "madvise") {
      if (c.huge) {
        EXPECT_GE(result.huge_kb, 2048u);
      } else {
        EXPECT_EQ(result.huge_kb, 0u);
      }
    } else if (mode == "never") {
      EXPECT_EQ(result.huge_kb, 0u);
    }
  }
}

}  // namespace
}  // namespace deskhelp
