// How many threads of this process belong to a peer session: the engine's
// ("rtc-...") and the screen capture's ("capture...").
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace deskhelp::test {

inline int SessionThreads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("rtc-", 0) == 0 || name.rfind("capture", 0) == 0) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace deskhelp::test
