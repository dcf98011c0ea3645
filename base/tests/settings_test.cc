/*
 * Runs Settings::FromEnvironment against a controlled environment: first with nothing set, then
 * with valid values, then with malformed ones. It calls FromEnvironment each time because
 * GetSettings would keep the first result for the whole process.
 */
#include "base/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace deskhelp {
namespace {

TEST(SettingsTest, DefaultsAndOverrides) {
  // Variables inherited from the shell would otherwise show up as defaults.
  for (const char* name : {"DESKHELP_SIGNALING_URL", "DESKHELP_SIGNALING_PORT",
                           "DESKHELP_REMOTE_DEBUGGING", "DESKHELP_BROWSER"})
    unsetenv(name);
  Settings defaults = Settings::FromEnvironment();
  EXPECT_EQ(defaults.signaling_url, "wss://localhost");
  EXPECT_EQ(defaults.signaling_port, 443);
  EXPECT_EQ(defaults.remote_debugging_port, 0);

  setenv("DESKHELP_SIGNALING_URL", "wss://127.0.0.1", 1);
  setenv("DESKHELP_SIGNALING_PORT", "8443", 1);
  setenv("DESKHELP_REMOTE_DEBUGGING", "1", 1);
  Settings set = Settings::FromEnvironment();
  EXPECT_EQ(set.signaling_url, "wss://127.0.0.1");
  EXPECT_EQ(set.signaling_port, 8443);
  EXPECT_EQ(set.remote_debugging_port, 8088);

  // "0" and "-1" fail the lower bound, "65536" the upper one, and "80x" leaves an unread
  // character; in each case 443 stays.
  for (const char* bad : {"0", "65536", "80x", "-1"}) {
    setenv("DESKHELP_SIGNALING_PORT", bad, 1);
    EXPECT_EQ(Settings::FromEnvironment().signaling_port, 443) << bad;
  }
  // "1" keeps its fixed port; another number is the port; the rest is off.
  for (auto [value, port] : std::initializer_list<std::pair<const char*, int>>{{"9339", 9339},
                                                                               {"2", 2},
                                                                               {"65535", 65535},
                                                                               {"yes", 0},
                                                                               {"0", 0},
                                                                               {"65536", 0},
                                                                               {"-1", 0},
                                                                               {"+9339", 0},
                                                                               {"9339 ", 0},
                                                                               {"", 0}}) {
    // Unlike the signaling port, a malformed value here gives 0 and not an earlier setting.
    // "+9339" fails at its sign, "9339 " at its trailing space, and "" is treated as unset,
    // leaving the default 0.
    setenv("DESKHELP_REMOTE_DEBUGGING", value, 1);
    EXPECT_EQ(Settings::FromEnvironment().remote_debugging_port, port) << value;
  }
  // The environment belongs to the process, so values left behind would reach later tests.
  for (const char* name :
       {"DESKHELP_SIGNALING_URL", "DESKHELP_SIGNALING_PORT", "DESKHELP_REMOTE_DEBUGGING"})
    unsetenv(name);
}

}  // namespace
}  // namespace deskhelp
