// ICE server URLs and their conversion into webrtcbin's settings, without
// an engine.
#include "rtc/ice_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deskhelp::rtcengine {
namespace {

struct UrlCase {
  const char* url;
  const char* scheme;
  const char* host;
  int port;
  const char* query;
};

TEST(IceUrlTest, ReadsSchemeHostPortAndQuery) {
  const UrlCase cases[] = {
      {"stun:stun.example.org", "stun", "stun.example.org", 3478, ""},
      {"stuns:stun.example.org", "stuns", "stun.example.org", 5349, ""},
      {"stun:127.0.0.1:19302", "stun", "127.0.0.1", 19302, ""},
      {"stun://127.0.0.1:19302", "stun", "127.0.0.1", 19302, ""},
      {"turn:127.0.0.1:3478?transport=udp", "turn", "127.0.0.1", 3478, "transport=udp"},
      {"turn:turn.example.org?transport=tcp", "turn", "turn.example.org", 3478, "transport=tcp"},
      {"turns:turn.example.org", "turns", "turn.example.org", 5349, ""},
      {"turns:[::1]:5349", "turns", "[::1]", 5349, ""},
      {"turn:[2001:db8::7]", "turn", "[2001:db8::7]", 3478, ""},
      {"stun:host:65535", "stun", "host", 65535, ""},
      {"stun:host:1", "stun", "host", 1, ""},
      // An empty port after the colon is the default one.
      {"stun:host:", "stun", "host", 3478, ""},
  };
  for (const UrlCase& c : cases) {
    IceUrl url;
    ASSERT_TRUE(ParseIceUrl(c.url, &url)) << c.url;
    EXPECT_EQ(url.scheme, c.scheme) << c.url;
    EXPECT_EQ(url.host, c.host) << c.url;
    EXPECT_EQ(url.port, c.port) << c.url;
    EXPECT_EQ(url.query, c.query) << c.url;
  }
}

TEST(IceUrlTest, RefusesWhatIsNoIceServer) {
  for (const char* url : {
           "",
           "stun",                 // no colon
           "http://127.0.0.1",     // not an ICE scheme
           "STUN:host",            // schemes are lower case
           "stun:",                // no host
           "stun://",              //
           "stun::3478",           //
           "stun:[::1",            // unclosed bracket
           "stun:[::1]3478",       // no colon after the bracket
           "stun:host:0",          // port out of range
           "stun:host:65536",      //
           "stun:host:123456",     // too long
           "stun:host:34a8",       // not a number
           "stun:host:-1",         //
           "turn:user@host:3478",  // credentials belong in their fields
           "turn:host/path",       //
           "turn:a host",          //
       }) {
    IceUrl parsed;
    EXPECT_FALSE(ParseIceUrl(url, &parsed)) << "\"" << url << "\"";
  }
}

TEST(IceServersTest, TheFirstStunServerIsUsedAndTurnUrlsCarryEscapedCredentials) {
  PeerConnectionInterface::IceServers servers = {
      IceServer{{"stun:stun.example.org", "stuns:second.example.org:443"}, "", ""},
      IceServer{{"turn:127.0.0.1:3478?transport=udp", "turns:[::1]"}, "u:s@r", "p@ss:w/rd %"},
      IceServer{{"stun:third.example.org:3479"}, "", ""},
      IceServer{{"turn://turn.example.org"}, "user", "pass"},
  };
  IceSettings settings;
  ConvertIceServers(servers, &settings);
  EXPECT_EQ(settings.stun_server, "stun://stun.example.org:3478");
  EXPECT_EQ(settings.turn_servers,
            (std::vector<std::string>{
                "turn://u%3As%40r:p%40ss%3Aw%2Frd%20%25@127.0.0.1:3478?transport=udp",
                "turns://u%3As%40r:p%40ss%3Aw%2Frd%20%25@[::1]:5349",
                "turn://user:pass@turn.example.org:3478",
            }));
}

// An unusable entry or URL is left out, whatever stands beside it; what is
// usable is kept. Nothing usable gives no servers: host candidates only.
TEST(IceServersTest, UnusableEntriesAndUrlsAreSkipped) {
  const struct {
    const char* why;
    PeerConnectionInterface::IceServers servers;
    const char* stun;
    std::vector<std::string> turn;
  } cases[] = {
      {"no entry", {}, "", {}},
      {"no URL (the packaged default once)", {IceServer{{}, "user", "pass"}}, "", {}},
      {"an empty URL", {IceServer{{""}, "", ""}}, "", {}},
      {"an empty URL among good ones",
       {IceServer{{"", "stun:1.2.3.4", ""}, "", ""}},
       "stun://1.2.3.4:3478",
       {}},
      {"an unknown scheme", {IceServer{{"http://127.0.0.1"}, "", ""}}, "", {}},
      {"TURN without username", {IceServer{{"turn:127.0.0.1"}, "", "pass"}}, "", {}},
      {"TURN without password", {IceServer{{"turns:127.0.0.1"}, "user", ""}}, "", {}},
      {"a bad entry after a good one",
       {IceServer{{"stun:127.0.0.1"}, "", ""}, IceServer{{"stun:host:99999"}, "", ""}},
       "stun://127.0.0.1:3478",
       {}},
      {"an empty entry before a TURN one",
       {IceServer{{}, "", ""}, IceServer{{"junk", "turn:10.0.0.1"}, "u", "p"}},
       "",
       {"turn://u:p@10.0.0.1:3478"}},
  };
  for (const auto& c : cases) {
    IceSettings settings;
    ConvertIceServers(c.servers, &settings);
    EXPECT_EQ(settings.stun_server, c.stun) << c.why;
    EXPECT_EQ(settings.turn_servers, c.turn) << c.why;
  }
}

}  // namespace
}  // namespace deskhelp::rtcengine
