#include "base/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace deskhelp {
namespace {

TEST(SettingsTest, DefaultsAndOverrides) {
  for (const char* name : {"DESKHELP_SIGNALING_URL", "DESKHELP_SIGNALING_PORT",
                           "DESKHELP_REMOTE_DEBUGGING", "DESKHELP_BROWSER"})
    unsetenv(name);
  Settings defaults = Settings::FromEnvironment();
  EXPECT_EQ(defaults.signaling_url, "wss://localhost");
  EXPECT_EQ(defaults.signaling_port, 443);
  EXPECT_FALSE(defaults.remote_debugging);

  setenv("DESKHELP_SIGNALING_URL", "wss://127.0.0.1", 1);
  setenv("DESKHELP_SIGNALING_PORT", "8443", 1);
  setenv("DESKHELP_REMOTE_DEBUGGING", "1", 1);
  Settings set = Settings::FromEnvironment();
  EXPECT_EQ(set.signaling_url, "wss://127.0.0.1");
  EXPECT_EQ(set.signaling_port, 8443);
  EXPECT_TRUE(set.remote_debugging);

  for (const char* bad : {"0", "65536", "80x", "-1"}) {
    setenv("DESKHELP_SIGNALING_PORT", bad, 1);
    EXPECT_EQ(Settings::FromEnvironment().signaling_port, 443) << bad;
  }
  setenv("DESKHELP_REMOTE_DEBUGGING", "yes", 1);
  EXPECT_FALSE(Settings::FromEnvironment().remote_debugging);
  for (const char* name : {"DESKHELP_SIGNALING_URL", "DESKHELP_SIGNALING_PORT",
                           "DESKHELP_REMOTE_DEBUGGING"})
    unsetenv(name);
}

}  // namespace
}  // namespace deskhelp
