/*
 * Splits a server URL into host and port and joins them again for messages and the WebSocket
 * handshake. ParseUrl cuts the text step by step, fills in a default port and classifies the host
 * as a name or an IP literal; HostPort relies on that classification to decide on brackets.
 */
#include "sio/server_address.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace deskhelp::socketio {

// `why` must not be null; it is written only on failure. The scheme is matched in lower case only
// and is not kept in Target: it just picks the default port.
std::optional<Target> ParseUrl(const std::string& url, std::string* why) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    *why = "no scheme in \"" + url + "\"";
    return std::nullopt;
  }
  std::string scheme = url.substr(0, scheme_end);
  if (scheme != "wss" && scheme != "ws" && scheme != "https" && scheme != "http") {
    *why = "unsupported scheme \"" + scheme + "\"";
    return std::nullopt;
  }
  std::string rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Target target;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) {
      *why = "unterminated IPv6 address";
      return std::nullopt;
    }
    // For "[::1]:443" the bracket closes at index 4, so substr(1, 3) gives "::1".
    target.host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *why = "bad characters after the IPv6 address";
        return std::nullopt;
      }
      port = after.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
      target.host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      // The dash fails the digit check below, so a trailing colon is an error instead of silently
      // getting the default port.
      if (port.empty()) port = "-";  // "host:" is not a port
    } else {
      target.host = rest;
    }
  }
  if (target.host.empty()) {
    *why = "no host in \"" + url + "\"";
    return std::nullopt;
  }
  if (port.empty()) port = (scheme == "ws" || scheme == "http") ? "80" : "443";
  // At most five digits keeps std::stoi within int range, and the short-circuit below means it
  // sees digits only.
  bool digits = port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    *why = "invalid port \"" + port + "\"";
    return std::nullopt;
  }
  // Going through a number drops leading zeros: "0443" becomes "443".
  target.port = std::to_string(std::stoi(port));
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(target.host, ec);
  target.is_ip = !ec;
  target.is_ipv6 = !ec && address.is_v6();
  // Catches IPv6 text without brackets: "::1" was split at its last colon into host ":" and port
  // "1", and that host is no address.
  if (!target.is_ip && target.host.find(':') != std::string::npos) {
    *why = "invalid host \"" + target.host + "\"";
    return std::nullopt;
  }
  return target;
}

std::string HostPort(const Target& target) {
  return (target.is_ipv6 ? "[" + target.host + "]" : target.host) + ":" + target.port;
}

}  // namespace deskhelp::socketio
