/*
 * Finds an unused loopback port by letting the kernel choose one, and probes whether a loopback
 * TCP port accepts connections.
 */
#include "testing/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace deskhelp::test {

namespace {

int FreePortOfType(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  // With sin_port left at 0, bind picks a free port and getsockname reads back which; if either
  // fails, -1 is returned.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  // Closing frees the number again, so another process may take it before the caller binds it.
  close(fd);
  return port;
}

}  // namespace

int FreePort() { return FreePortOfType(SOCK_STREAM); }

int FreeUdpPort() { return FreePortOfType(SOCK_DGRAM); }

bool PortOpen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return open;
}

}  // namespace deskhelp::test
