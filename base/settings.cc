#include "base/settings.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/config_file.h"

namespace deskhelp {
namespace {

constexpr int kDefaultRemoteDebuggingPort = 8088;
constexpr std::string_view kKeys[] = {"server", "port", "ca_file"};

// A TCP port number written in decimal digits alone; 0 when it is not one.
int ParsePort(std::string_view text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value > 0 && value <= 65535 ? value : 0;
}

// The host speaks TLS only: a server is wss:// or https:// and a host name
// (an IPv6 address in brackets), with nothing after it but one "/", which
// is dropped: the port goes in "port =", a path would be cut off. Empty
// with *problem set when it is not one.
std::string ServerUrl(std::string_view url, std::string* problem) {
  for (std::string_view scheme : {"wss://", "https://"}) {
    if (!url.starts_with(scheme)) continue;
    std::string_view host = url.substr(scheme.size());
    if (host.ends_with('/')) host.remove_suffix(1);
    const bool bracketed = host.starts_with('[') && host.ends_with(']') && host.size() > 2;
    const std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
    if (!bracketed && host.find(':') != std::string_view::npos &&
        host.find_first_of("/?#@[] \t") == std::string_view::npos && host.front() != ':') {
      *problem = "names a port; put the port in \"port =\"";
      return "";
    }
    if (host.empty() ||
        inner.find_first_of(bracketed ? "/?#@[] \t" : "/?#@[]: \t") != std::string_view::npos)
      break;
    return std::string(scheme) + std::string(host);
  }
  *problem = "is not wss://HOST or https://HOST";
  return "";
}

void Apply(const ConfigFile& file, const std::string& path, Settings* settings) {
  for (const std::string& problem : file.problems) settings->problems.push_back(problem);
  for (const auto& [key, value] : file.values) {
    if (key == "server") {
      std::string problem;
      const std::string url = value.empty() ? "" : ServerUrl(value, &problem);
      if (problem.empty())
        settings->signaling_url = url;  // empty: unset again
      else
        settings->problems.push_back(path + ": server \"" + value.substr(0, 80) + "\" " + problem +
                                     "; skipped");
    } else if (key == "port") {
      if (int port = ParsePort(value))
        settings->signaling_port = port;
      else
        settings->problems.push_back(path + ": port \"" + value.substr(0, 20) +
                                     "\" is not a number from 1 to 65535; skipped");
    } else if (key == "ca_file") {
      if (value.empty() || value.front() == '/')
        settings->ca_file = value;
      else
        settings->problems.push_back(path + ": ca_file \"" + value.substr(0, 80) +
                                     "\" is not an absolute path; skipped");
    }
  }
}

}  // namespace

std::string UserConfigFile(const Settings::Env& env) {
  const char* config = env("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/deskhelp/deskhelp.conf";
  const char* home = env("HOME");
  if (home && *home) return std::string(home) + "/.config/deskhelp/deskhelp.conf";
  return "";
}

Settings Settings::Load(const Env& raw_env, const std::string& system_config_file) {
  const auto env = [&](const char* name) -> const char* {
    const char* value = raw_env(name);
    return value && *value ? value : nullptr;
  };
  Settings settings;
  settings.system_config_file = system_config_file;
  settings.user_config_file = UserConfigFile(raw_env);
  for (const std::string& path : {settings.system_config_file, settings.user_config_file}) {
    if (!path.empty()) Apply(ReadConfigFile(path, kKeys), path, &settings);
  }
  if (const char* url = env("DESKHELP_SIGNALING_URL")) settings.signaling_url = url;
  if (const char* port = env("DESKHELP_SIGNALING_PORT")) {
    if (int value = ParsePort(port)) settings.signaling_port = value;
  }
  if (const char* ca = env("SSL_CERT_FILE")) settings.ca_file = ca;
  if (const char* debugging = env("DESKHELP_REMOTE_DEBUGGING")) {
    // "1" predates the port choice and keeps its fixed port.
    int value = ParsePort(debugging);
    settings.remote_debugging_port = value == 1 ? kDefaultRemoteDebuggingPort : value;
  }
  if (const char* lapse = env("DESKHELP_GRANT_LAPSE_MS")) {
    int value = 0;
    const char* end = lapse + std::strlen(lapse);
    auto [ptr, ec] = std::from_chars(lapse, end, value);
    if (ec == std::errc() && ptr == end && value > 0) settings.grant_lapse_ms = value;
  }
  if (const char* file = env("DESKHELP_LOG_FILE")) settings.log_file = file;
  if (const char* browser = env("DESKHELP_BROWSER")) settings.browser = browser;
  return settings;
}

Settings Settings::FromEnvironment() {
  return Load([](const char* name) { return std::getenv(name); }, kSystemConfigFile);
}

std::string NoServerMessage(const Settings& settings) {
  std::string where = settings.system_config_file + " (for every user)";
  if (!settings.user_config_file.empty())
    where += " or " + settings.user_config_file + " (for you)";
  return "No signaling server is set. Set server = wss://HOST (and port = PORT if it is "
         "not 443) in " +
         where + ", or DESKHELP_SIGNALING_URL in the environment.";
}

std::string NoServerHint(const Settings& settings, const std::string& home) {
  std::string user = settings.user_config_file;
  if (!home.empty() && user.starts_with(home + "/")) user = "~" + user.substr(home.size());
  std::string hint = "Set server = wss://HOST in " + settings.system_config_file + " for everyone";
  if (!user.empty()) hint += ", or in " + user + " for you";
  return hint + ".";
}

const Settings& GetSettings() {
  // Initialised once, even with several threads calling; later changes to the environment are not
  // seen.
  static const Settings settings = Settings::FromEnvironment();
  return settings;
}

}  // namespace deskhelp
