/*
 * Checks the host's own command line and composes the texts that answer it. CheckCommandLine
 * prints nothing and ends nothing: it returns an action and, for a mistake, one line of text, so
 * main can answer before logging starts. Usage takes the default port, the browser path and the
 * system file's path from the settings code, so those parts of the help follow that code.
 */
#include "app/options.h"

#include "app/version.h"
#include "base/settings.h"

namespace deskhelp {

CommandLineCheck CheckCommandLine(const runtime::RefPtr<runtime::CommandLine>& command_line) {
  CommandLineCheck check;
  // Fills the shared result and returns a copy of it, so a mistake can be reported with a single
  // return. The first mistake found ends the check.
  auto fail = [&check](std::string error) {
    check.action = CommandLineCheck::kUsageError;
    check.error = std::move(error);
    return check;
  };
  // Sub-processes carry whatever switches their launcher chose.
  if (command_line->HasSwitch("type")) return check;

  // These are only noted during the loop and acted on after it, so a mistake wins over a request
  // for help: --help --bogus=1 is answered with the unknown option.
  bool help = false, version = false;
  for (const std::string& name : command_line->GetSwitchNames()) {
    if (name == "help" || name == "h" || name == "version") {
      // Only a non-empty value is refused: --help=yes is a mistake, while --help= passes as
      // --help.
      if (!command_line->GetSwitchValue(name).empty())
        return fail("option --" + name + " takes no value");
      (name == "version" ? version : help) = true;
    } else if (name != "url") {
      // The message names the switch without its value: --bogus=1 is reported as --bogus.
      return fail("unknown option --" + name);
    }
  }
  // Switches are checked before arguments, so "--bogus stray" reports --bogus. Of several stray
  // arguments only the first is named.
  if (!command_line->GetArguments().empty()) {
    const std::string& first = command_line->GetArguments().front();
    // "--url ADDRESS" leaves the address as an argument.
    std::string hint = command_line->HasSwitch("url") ? " (write --url=ADDRESS)" : "";
    return fail("unexpected argument '" + first + "'" + hint);
  }
  // help is tested first, so --version --help prints the help in whichever order the two are
  // given. With neither, action keeps its default, kRun.
  if (help)
    check.action = CommandLineCheck::kPrintHelp;
  else if (version)
    check.action = CommandLineCheck::kPrintVersion;
  return check;
}

// Without a newline; main adds it when printing.
std::string VersionLine() { return std::string("deskhelp ") + DESKHELP_VERSION; }

// The defaults shown come from a fresh Settings object, not from GetSettings(), whose result
// belongs to this run.
std::string Usage() {
  const Settings defaults;
  // options_test.cc expects this first line at the very start of the output and looks for many of
  // the names below, so a renamed option or variable needs a change there too.
  return "usage: deskhelp [--url=ADDRESS]\n"
         "       deskhelp --help | --version\n"
         "\n"
         "Remote-support host for an X11 desktop. Opens a small window that shows\n"
         "this computer's room id from the signaling server; read it to your\n"
         "supporter, allow their request, and they see the screen over WebRTC and\n"
         "may use mouse and keyboard until the session ends. The window's page\n"
         "is read from ui.qz in the current directory; Chromium draws it.\n"
         "\n"
         "Options:\n"
         "  --url=ADDRESS   open ADDRESS in the window instead of the UI page\n"
         "  -h, --help      print this help and exit\n"
         "  --version       print the version and exit\n"
         "\n"
         "Configuration files (key = value lines, # comments), read once at start-up:\n"
         "  " +
         std::string(kSystemConfigFile) +
         "   for every user\n"
         "  $XDG_CONFIG_HOME/deskhelp/deskhelp.conf (default ~/.config/deskhelp/deskhelp.conf)\n"
         "                               for you, over the system's\n"
         "  server = wss://HOST          the signaling server (none set: the window says so)\n"
         "  port = PORT                  its port, default " +
         std::to_string(defaults.signaling_port) +
         "\n"
         "  ca_file = /PATH/ca.pem       trust this CA file instead of the system store\n"
         "\n"
         "Environment (read once at start-up, over the files):\n"
         "  DESKHELP_SIGNALING_URL     signaling server, as server =\n"
         "  DESKHELP_SIGNALING_PORT    its port, as port =\n"
         "  SSL_CERT_FILE              trust this CA file, as ca_file =\n"
         "  DESKHELP_BROWSER           Chromium binary, default " +
         defaults.browser +
         "\n"
         "  DESKHELP_LOG_FILE          also log to this file (mode 0600, each line\n"
         "                             after its UTC time)\n"
         "  DESKHELP_LOG_LEVEL         debug also logs what the supporter sent\n"
         "                             (descriptions, candidates, unreadable\n"
         "                             messages) in full; default info\n"
         "  DESKHELP_REMOTE_DEBUGGING  PORT opens Chromium's remote debugging on\n"
         "                             127.0.0.1:PORT, 1 on 127.0.0.1:8088\n"
         "                             (for development and tests only)\n"
         "  DESKHELP_RTC_LOOPBACK      1 offers WebRTC candidates on 127.0.0.1 only\n"
         "                             (for tests on one machine)\n"
         "  DESKHELP_FRAME_STATS       1 logs where each frame's time goes (grab,\n"
         "                             conversion, encoder) every 5 s, at INFO\n"
         "  USERNAME                   your name as the supporter sees it\n"
         "                             (user@host), default \"user\"\n"
         "  DISPLAY                    the X display to share\n"
         "\n"
         "Exit status: 0 when the window is closed (also on SIGINT or SIGTERM),\n"
         "1 when Chromium is missing or ends unexpectedly, 2 on a usage error.\n";
}

}  // namespace deskhelp
