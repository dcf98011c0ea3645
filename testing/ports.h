// Loopback ports for tests.
#pragma once

namespace deskhelp::test {

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// The same for UDP (a TURN server's listening port, say).
int FreeUdpPort();
// True when something accepts connections on 127.0.0.1:port.
bool PortOpen(int port);

}  // namespace deskhelp::test
