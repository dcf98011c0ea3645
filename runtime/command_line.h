// The process command line: switches ("--name" or "--name=value") and
// arguments. A lone "--" ends the switches.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runtime/ref_counted.h"

namespace deskhelp::runtime {

class CommandLine : public RefCounted {
 public:
  static RefPtr<CommandLine> CreateCommandLine();
  // The command line the runtime was initialised with (empty before).
  static RefPtr<CommandLine> GetGlobalCommandLine();

  void InitFromArgv(int argc, const char* const* argv);
  // Splits on blanks; double quotes group, a backslash escapes the next char.
  void InitFromString(const std::string& command_line);

  std::string GetProgram() const { return program_; }
  bool HasSwitches() const { return !switches_.empty(); }
  bool HasSwitch(const std::string& name) const;
  // Empty when the switch is absent or has no value.
  std::string GetSwitchValue(const std::string& name) const;
  // Switch names in the order given, without the leading dashes.
  const std::vector<std::string>& GetSwitchNames() const { return switch_order_; }
  const std::vector<std::string>& GetArguments() const { return arguments_; }
  void AppendSwitch(const std::string& name) { AppendSwitchWithValue(name, ""); }
  void AppendSwitchWithValue(const std::string& name, const std::string& value);

 private:
  void Reset();
  void Parse(const std::vector<std::string>& args);

  std::string program_;
  std::map<std::string, std::string> switches_;
  std::vector<std::string> switch_order_;
  std::vector<std::string> arguments_;
};

namespace internal {
void SetGlobalCommandLine(RefPtr<CommandLine> command_line);
}

}  // namespace deskhelp::runtime
