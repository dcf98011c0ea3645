// Settings of the host, read once at start-up: the configuration files
// (/etc/deskhelp/deskhelp.conf for every user, then
// $XDG_CONFIG_HOME/deskhelp/deskhelp.conf, by default
// ~/.config/deskhelp/deskhelp.conf, for one), then the environment, each
// overriding what came before. Fixed values of the program become the
// defaults here.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace deskhelp {

inline constexpr char kSystemConfigFile[] = "/etc/deskhelp/deskhelp.conf";

struct Settings {
  // Empty: no server is set, and the host says so instead of connecting.
  std::string signaling_url;                           // server=, DESKHELP_SIGNALING_URL
  int signaling_port = 443;                            // port=, DESKHELP_SIGNALING_PORT
  std::string ca_file;                                 // ca_file=, SSL_CERT_FILE
  std::string log_file;                                // DESKHELP_LOG_FILE
  std::string browser = "/usr/lib/chromium/chromium";  // DESKHELP_BROWSER
  // DESKHELP_REMOTE_DEBUGGING: "1" is port 8088, another number that port;
  // 0 (anything else) leaves remote debugging off.
  int remote_debugging_port = 0;
  // DESKHELP_GRANT_LAPSE_MS: how long a grant stands before the supporter
  // connects; a malformed or non-positive value keeps the default.
  int grant_lapse_ms = 30000;

  // Where the configuration was looked for (the user's file is empty when
  // neither XDG_CONFIG_HOME nor HOME says where it is), and what was wrong
  // in it, one line each.
  std::string system_config_file;
  std::string user_config_file;
  std::vector<std::string> problems;

  // Reads the system's and the user's files, then the environment. A
  // malformed port keeps what came before.
  static Settings FromEnvironment();
  // The same from `env` (getenv's contract) and the system file at
  // `system_config_file`.
  using Env = std::function<const char*(const char* name)>;
  static Settings Load(const Env& env, const std::string& system_config_file);
};

// $XDG_CONFIG_HOME/deskhelp/deskhelp.conf when XDG_CONFIG_HOME is an
// absolute path, else $HOME/.config/deskhelp/deskhelp.conf; empty when
// neither is set.
std::string UserConfigFile(const Settings::Env& env);

// One message for a person: no server is set, and where to set it.
std::string NoServerMessage(const Settings& settings);
// The same, short enough for the window: where to set one (the user's file
// under ~ when it is in HOME, `home`).
std::string NoServerHint(const Settings& settings, const std::string& home);

// The settings of this process run, read on first use.
const Settings& GetSettings();

}  // namespace deskhelp
