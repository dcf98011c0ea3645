/*
 * Checks that LocalPeerName() joins the USERNAME variable and the host name as "name@host", with
 * "user" standing in when the variable is empty or unset.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "signaling/peer_connection_client.h"

namespace deskhelp {
namespace {

TEST(LocalPeerNameTest, UserAtHost) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  const char* saved = getenv("USERNAME");
  // Copied because the setenv calls below may invalidate the pointer from getenv; afterwards saved
  // is tested for null but not read through.
  std::string restore = saved ? saved : "";
  struct Case {
    const char* username;  // nullptr: unset
    std::string expected;
  };
  for (const Case& c :
       {Case{"alice", std::string("alice@") + host}, Case{"", std::string("user@") + host},
        Case{nullptr, std::string("user@") + host}}) {
    if (c.username)
      setenv("USERNAME", c.username, 1);
    else
      unsetenv("USERNAME");
    EXPECT_EQ(LocalPeerName(), c.expected);
  }
  if (saved)
    setenv("USERNAME", restore.c_str(), 1);
  else
    unsetenv("USERNAME");
}

}  // namespace
}  // namespace deskhelp
