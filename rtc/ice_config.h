// A peer connection's STUN and TURN entries read into the form webrtcbin
// takes: one "stun://host:port" and TURN URLs with the credentials inside.
#pragma once

#include <string>
#include <vector>

#include "rtc/peer_connection_interface.h"

namespace deskhelp::rtcengine {

struct IceUrl {
  std::string scheme;  // stun, stuns, turn, turns
  std::string host;    // brackets kept for IPv6
  int port = 0;
  std::string query;  // "transport=udp"
};

// Reads "scheme:host[:port][?query]" (also with "//" after the scheme);
// a missing port is 3478, or 5349 for stuns and turns. False for another
// scheme, an empty or unusable host, or a port outside 1-65535.
bool ParseIceUrl(const std::string& url, IceUrl* out);

struct IceSettings {
  std::string stun_server;                // stun://host:port
  std::vector<std::string> turn_servers;  // turn://user:pass@host:port
};

// Skips, with a warning each, an entry without URL, an empty or unknown URL,
// and a TURN URL without credentials; the rest is used.
void ConvertIceServers(const PeerConnectionInterface::IceServers& servers, IceSettings* out);

}  // namespace deskhelp::rtcengine
