// Settings of the host, read once from the environment at start-up. Fixed
// values of the program become the defaults here.
#pragma once

#include <string>

namespace deskhelp {

struct Settings {
  std::string signaling_url = "wss://localhost";       // DESKHELP_SIGNALING_URL
  int signaling_port = 443;                            // DESKHELP_SIGNALING_PORT
  std::string log_file;                                // DESKHELP_LOG_FILE
  std::string browser = "/usr/lib/chromium/chromium";  // DESKHELP_BROWSER
  // DESKHELP_REMOTE_DEBUGGING: "1" is port 8088, another number that port;
  // 0 (anything else) leaves remote debugging off.
  int remote_debugging_port = 0;
  // DESKHELP_GRANT_LAPSE_MS: how long a grant stands before the supporter
  // connects; a malformed or non-positive value keeps the default.
  int grant_lapse_ms = 30000;

  // Reads the environment. A malformed port keeps the default.
  static Settings FromEnvironment();
};

// The settings of this process run, read on first use.
const Settings& GetSettings();

}  // namespace deskhelp
