// One STUN or TURN server entry for the peer connection, as the signaling
// server hands it out. The password is a TURN credential: pass it on, never
// log or show it.
#pragma once

#include <string>
#include <vector>

namespace deskhelp {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

}  // namespace deskhelp
