#include "base/settings.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace deskhelp {
namespace {

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

constexpr int kDefaultRemoteDebuggingPort = 8088;

// A TCP port number written in decimal digits alone; 0 when it is not one.
int ParsePort(const char* text) {
  int value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end && value > 0 && value <= 65535 ? value : 0;
}

}  // namespace

Settings Settings::FromEnvironment() {
  Settings settings;
  if (const char* url = Env("DESKHELP_SIGNALING_URL")) settings.signaling_url = url;
  if (const char* port = Env("DESKHELP_SIGNALING_PORT")) {
    if (int value = ParsePort(port)) settings.signaling_port = value;
  }
  if (const char* debugging = Env("DESKHELP_REMOTE_DEBUGGING")) {
    // "1" predates the port choice and keeps its fixed port.
    int value = ParsePort(debugging);
    settings.remote_debugging_port = value == 1 ? kDefaultRemoteDebuggingPort : value;
  }
  if (const char* lapse = Env("DESKHELP_GRANT_LAPSE_MS")) {
    int value = 0;
    const char* end = lapse + std::strlen(lapse);
    auto [ptr, ec] = std::from_chars(lapse, end, value);
    if (ec == std::errc() && ptr == end && value > 0) settings.grant_lapse_ms = value;
  }
  if (const char* file = Env("DESKHELP_LOG_FILE")) settings.log_file = file;
  if (const char* browser = Env("DESKHELP_BROWSER")) settings.browser = browser;
  return settings;
}

const Settings& GetSettings() {
  static const Settings settings = Settings::FromEnvironment();
  return settings;
}

}  // namespace deskhelp
