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

}  // namespace

Settings Settings::FromEnvironment() {
  Settings settings;
  if (const char* url = Env("DESKHELP_SIGNALING_URL")) settings.signaling_url = url;
  if (const char* port = Env("DESKHELP_SIGNALING_PORT")) {
    int value = 0;
    const char* end = port + std::strlen(port);
    auto [ptr, ec] = std::from_chars(port, end, value);
    if (ec == std::errc() && ptr == end && value > 0 && value <= 65535)
      settings.signaling_port = value;
  }
  if (const char* debugging = Env("DESKHELP_REMOTE_DEBUGGING"))
    settings.remote_debugging = std::strcmp(debugging, "1") == 0;
  if (const char* file = Env("DESKHELP_LOG_FILE")) settings.log_file = file;
  if (const char* browser = Env("DESKHELP_BROWSER")) settings.browser = browser;
  return settings;
}

const Settings& GetSettings() {
  static const Settings settings = Settings::FromEnvironment();
  return settings;
}

}  // namespace deskhelp
