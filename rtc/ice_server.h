// One STUN or TURN server entry of a peer connection's configuration:
// "stun:host:port", "turn:host:port[?transport=udp]" or "turns:...". The
// password is a TURN credential: pass it on, never log or show it.
#pragma once

#include <string>
#include <vector>

namespace deskhelp::rtcengine {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

}  // namespace deskhelp::rtcengine
