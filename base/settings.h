// Settings of the host, read once from the environment at start-up. Fixed
// values of the program become the defaults here.
#pragma once

#include <string>

namespace deskhelp {

struct Settings {
  std::string signaling_url = "wss://localhost";  // DESKHELP_SIGNALING_URL
  int signaling_port = 443;                       // DESKHELP_SIGNALING_PORT
  bool remote_debugging = false;                  // DESKHELP_REMOTE_DEBUGGING=1
  std::string log_file;                           // DESKHELP_LOG_FILE
  std::string browser = "/usr/lib/chromium/chromium";  // DESKHELP_BROWSER

  // Reads the environment. A malformed port keeps the default.
  static Settings FromEnvironment();
};

// The settings of this process run, read on first use.
const Settings& GetSettings();

}  // namespace deskhelp
