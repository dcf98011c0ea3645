// Started by allocator_test: restarts itself as the host does, then says
// which allocator settings the programs it starts would get, how much of a
// large block it touched the kernel backed with huge pages, and its name in
// process listings.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/allocator.h"

int main(int, char* argv[]) {
  deskhelp::RestartWithHugePagesForLargeBlocks(argv);
  deskhelp::SetUpAllocatorForStreaming();
  constexpr size_t kSize = 32 << 20;
  auto* block = static_cast<char*>(std::malloc(kSize));
  std::memset(block, 1, kSize);
  // The block's own mapping: the one that starts at or just below it.
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  unsigned long long huge_kb = 0;
  bool in_block = false;
  while (std::getline(smaps, line)) {
    // A mapping's first line is "from-to perms ...", its fields "Name: value".
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2) {
      const auto address = reinterpret_cast<unsigned long long>(block);
      in_block = from <= address && address < to;
    } else if (in_block && line.rfind("AnonHugePages:", 0) == 0) {
      std::istringstream(line.substr(14)) >> huge_kb;
    }
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  std::printf("tunables=%s\nhuge_kb=%llu\nname=%s\n", tunables ? tunables : "(unset)", huge_kb,
              name.c_str());
  std::free(block);
  return 0;
}
