// The host's own command line: --help, --version and --url. A command line
// with a "type" switch belongs to a sub-process started by the runtime and
// is left to runtime::ExecuteProcess unchecked.
#pragma once

#include <string>

#include "runtime/command_line.h"

namespace deskhelp {

struct CommandLineCheck {
  enum Action {
    kRun,           // start the host (or the sub-process role)
    kPrintHelp,     // print Usage() on stdout, exit 0
    kPrintVersion,  // print the version line on stdout, exit 0
    kUsageError,    // print `error` on stderr, exit kUsageErrorExitCode
  };
  Action action = kRun;
  std::string error;  // one line, for kUsageError
};

inline constexpr int kUsageErrorExitCode = 2;

CommandLineCheck CheckCommandLine(const runtime::RefPtr<runtime::CommandLine>& command_line);

// The --help text: what the program does, its options and environment.
std::string Usage();
// "deskhelp VERSION".
std::string VersionLine();

}  // namespace deskhelp
