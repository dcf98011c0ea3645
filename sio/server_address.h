// The server's address as the client is given it: "wss://host:port[/...]".
#pragma once

#include <optional>
#include <string>

namespace deskhelp::socketio {

struct Target {
  std::string host;  // without brackets
  std::string port;
  bool is_ip = false;
  bool is_ipv6 = false;
};

// "wss://host:port[/...]" -> host and port (only these two are used); on
// failure `why` says what is wrong.
std::optional<Target> ParseUrl(const std::string& url, std::string* why);

// "host:port", an IPv6 address in brackets.
std::string HostPort(const Target& target);

}  // namespace deskhelp::socketio
