/*
 * Reads CPU times, parent links and command lines from /proc. The queries over many processes list
 * the numeric folder names first and then read each process separately, so the result is not one
 * consistent snapshot. A process can end between the two steps; its files then read as empty and
 * it is skipped or counts as 0 ms.
 */
#include "testing/processes.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "testing/temp_dir.h"

namespace deskhelp::test {
namespace fs = std::filesystem;

namespace {

// The fields of a stat text after the command name, which may hold spaces
// and parentheses itself.
bool StatFields(const std::string& path, std::istringstream* fields) {
  const std::string stat = ReadFile(path);
  // The last ')' ends the name even if the name contains one: in "7 (a) b) S 1" the fields begin
  // at "S". The 2 skips the parenthesis and the space after it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return false;
  fields->str(stat.substr(close + 2));
  return true;
}

bool ReadState(pid_t pid, char* state, pid_t* ppid) {
  std::istringstream fields;
  if (!StatFields("/proc/" + std::to_string(pid) + "/stat", &fields)) return false;
  fields >> *state >> *ppid;
  return static_cast<bool>(fields);
}

std::vector<pid_t> Pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
      pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace

double CpuMs(const std::string& stat_path, pid_t* parent) {
  std::istringstream fields;
  if (!StatFields(stat_path, &fields)) return 0;
  // Field 3 is the state; 4 the parent; 14 and 15 utime and stime.
  std::string field;
  double ticks = 0;
  // Counts from 3 because StatFields has already dropped the pid and the name.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 4 && parent) *parent = std::stoi(field);
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  // At 100 clock ticks per second, 25 ticks come to 250 ms.
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuMs(pid_t pid) { return CpuMs("/proc/" + std::to_string(pid) + "/stat"); }

double TreeCpuMs(pid_t root) {
  std::map<pid_t, std::pair<pid_t, double>> all;  // pid: parent, CPU
  for (pid_t pid : Pids()) {
    // Stays 0 if the process has ended since it was listed, which stops the climb below.
    pid_t parent = 0;
    const double cpu = CpuMs("/proc/" + std::to_string(pid) + "/stat", &parent);
    all[pid] = {parent, cpu};
  }
  double total = 0;
  for (const auto& [pid, info] : all) {
    // Climbs the parent links from each process until it meets root, pid 1 or a parent that was
    // not listed. Root matches itself on the first step, so its own CPU time is included.
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        total += info.second;
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.first;
    }
  }
  return total;
}

std::string CommandLineOf(pid_t pid) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::vector<pid_t> ProcessesWithArgument(const std::string& text) {
  std::vector<pid_t> found;
  for (pid_t pid : Pids()) {
    char state = 0;
    pid_t ppid = 0;
    // Zombies still have a stat file, so the state has to be checked to leave them out.
    if (!ReadState(pid, &state, &ppid) || state == 'Z') continue;
    if (CommandLineOf(pid).find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  for (pid_t pid : Pids()) {
    char state = 0;
    pid_t ppid = 0;
    if (ReadState(pid, &state, &ppid) && ppid == parent && state != 'Z') found.push_back(pid);
  }
  return found;
}

}  // namespace deskhelp::test
