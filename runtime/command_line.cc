/*
 * Turns an argument vector or a single string into the program name, switches and plain arguments.
 * InitFromArgv and InitFromString only build a token list; Parse clears the object and sorts the
 * tokens, so a second call replaces the first one's result. The process-wide instance sits behind
 * a mutex that guards the pointer alone, not the contents of the object it hands out.
 */
#include "runtime/command_line.h"

#include <mutex>

namespace deskhelp::runtime {
namespace {

std::mutex g_mutex;
// Callers hold g_mutex. The pointer is never deleted, so no destructor runs at exit while another
// thread may still use it.
RefPtr<CommandLine>& Global() {
  static RefPtr<CommandLine>* global = new RefPtr<CommandLine>;
  return *global;
}

}  // namespace

RefPtr<CommandLine> CommandLine::CreateCommandLine() { return MakeRef<CommandLine>(); }

RefPtr<CommandLine> CommandLine::GetGlobalCommandLine() {
  std::lock_guard lock(g_mutex);
  if (!Global()) Global() = CreateCommandLine();
  return Global();
}

void internal::SetGlobalCommandLine(RefPtr<CommandLine> command_line) {
  std::lock_guard lock(g_mutex);
  Global() = std::move(command_line);
}

void CommandLine::Reset() {
  program_.clear();
  switches_.clear();
  switch_order_.clear();
  arguments_.clear();
}

void CommandLine::InitFromArgv(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  Parse(args);
}

void CommandLine::InitFromString(const std::string& command_line) {
  std::vector<std::string> args;
  std::string current;
  bool in_token = false, quoted = false;
  for (size_t i = 0; i < command_line.size(); ++i) {
    char c = command_line[i];
    // Escapes work inside quotes too; a backslash that ends the string is kept as an ordinary
    // character.
    if (c == '\\' && i + 1 < command_line.size()) {
      current += command_line[++i];
      in_token = true;
    } else if (c == '"') {
      quoted = !quoted;
      in_token = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      // Testing in_token rather than current lets "" in the input yield an empty token.
      if (in_token) args.push_back(std::move(current));
      current.clear();
      in_token = false;
    } else {
      current += c;
      in_token = true;
    }
  }
  if (in_token) args.push_back(std::move(current));
  Parse(args);
}

void CommandLine::Parse(const std::vector<std::string>& args) {
  Reset();
  if (args.empty()) return;
  program_ = args[0];
  bool switches_done = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (switches_done) {
      arguments_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      switches_done = true;
      continue;
    }
    // "--a" gives 2, "-a" gives 1, and a lone "-" gives 0, which makes it an argument.
    size_t dashes = arg.rfind("--", 0) == 0 ? 2 : (arg.size() > 1 && arg[0] == '-' ? 1 : 0);
    if (dashes == 0) {
      arguments_.push_back(arg);
      continue;
    }
    std::string body = arg.substr(dashes);
    // Only the first '=' splits: "--q=a=b" has the name "q" and the value "a=b".
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : body.substr(eq + 1);
    if (name.empty()) {
      arguments_.push_back(arg);
      continue;
    }
    AppendSwitchWithValue(name, value);
  }
}

bool CommandLine::HasSwitch(const std::string& name) const { return switches_.count(name) > 0; }

std::string CommandLine::GetSwitchValue(const std::string& name) const {
  auto it = switches_.find(name);
  return it == switches_.end() ? std::string() : it->second;
}

void CommandLine::AppendSwitchWithValue(const std::string& name, const std::string& value) {
  // "--a=1 --b --a=2" lists a, b once each, with a's value 2.
  if (!switches_.count(name)) switch_order_.push_back(name);
  switches_[name] = value;  // the last occurrence wins, as in Chromium
}

}  // namespace deskhelp::runtime
