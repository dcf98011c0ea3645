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

  // Reads the environment. A malformed port keeps the default.
  static Settings FromEnvironment();
};

// The settings of this process run, read on first use.
const Settings& GetSettings();

}  // namespace deskhelp
