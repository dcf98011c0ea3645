// Facts about processes, read from /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace deskhelp::test {

// utime + stime in ms of a process or thread from its stat file
// ("/proc/PID/stat", "/proc/self/task/TID/stat"); 0 when it cannot be
// read. `parent`, when given, gets the parent pid.
double CpuMs(const std::string& stat_path, pid_t* parent = nullptr);
// The same for process `pid` ("/proc/PID/stat").
double CpuMs(pid_t pid);
// CPU of `root` and every live descendant, in ms. Processes that ended
// before the call are lost, which only matters for short-lived helpers.
double TreeCpuMs(pid_t root);

// The command line, its arguments joined by spaces.
std::string CommandLineOf(pid_t pid);
// Live (non-zombie) processes whose command line contains `text`.
std::vector<pid_t> ProcessesWithArgument(const std::string& text);
// Live direct children of `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent);

}  // namespace deskhelp::test
