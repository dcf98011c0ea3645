// ICE server entries: their URLs read, and a TURN entry's credentials
// escaped into its URL for webrtcbin.
#include "rtc/ice_config.h"

#include <glib.h>

#include <cstdlib>

#include "base/logging.h"

namespace deskhelp::rtcengine {
namespace {

std::string Escape(const std::string& text) {
  gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string result = escaped;
  g_free(escaped);
  return result;
}

}  // namespace

bool ParseIceUrl(const std::string& url, IceUrl* out) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  out->scheme = url.substr(0, colon);
  if (out->scheme != "stun" && out->scheme != "stuns" && out->scheme != "turn" &&
      out->scheme != "turns") {
    return false;
  }
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  const size_t question = rest.find('?');
  if (question != std::string::npos) {
    out->query = rest.substr(question + 1);
    rest.erase(question);
  }
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    out->host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return false;
      port = rest.substr(close + 2);
    }
  } else {
    const size_t port_colon = rest.rfind(':');
    out->host = rest.substr(0, port_colon);
    if (port_colon != std::string::npos) port = rest.substr(port_colon + 1);
  }
  if (out->host.empty() || out->host.find_first_of("@/ ") != std::string::npos) return false;
  if (port.empty()) {
    out->port = (out->scheme == "turns" || out->scheme == "stuns") ? 5349 : 3478;
  } else {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    out->port = std::atoi(port.c_str());
    if (out->port <= 0 || out->port > 65535) return false;
  }
  return true;
}

void ConvertIceServers(const PeerConnectionInterface::IceServers& servers, IceSettings* out) {
  // A server's configuration can be wrong in parts (the packaged default was
  // an entry without URL): what can be used is, the rest is named and left
  // out, and no entry at all still connects over the hosts' own addresses.
  for (const IceServer& server : servers) {
    if (server.urls.empty()) {
      DH_LOG(WARNING) << "ICE server entry without URL skipped";
      continue;
    }
    for (const std::string& url : server.urls) {
      IceUrl parsed;
      if (url.empty() || !ParseIceUrl(url, &parsed)) {
        // Credentials belong in their fields; one written into the URL stays
        // out of the log.
        DH_LOG(WARNING) << "Invalid ICE server URL skipped: \""
                        << (url.find('@') == std::string::npos ? url : "(hidden: it holds an @)")
                        << "\"";
        continue;
      }
      const std::string address = parsed.host + ":" + std::to_string(parsed.port);
      if (parsed.scheme == "stun" || parsed.scheme == "stuns") {
        if (out->stun_server.empty()) out->stun_server = "stun://" + address;
        continue;
      }
      if (server.username.empty() || server.password.empty()) {
        DH_LOG(WARNING) << "TURN server URL without username or password skipped: " << address;
        continue;
      }
      std::string turn = parsed.scheme + "://" + Escape(server.username) + ":" +
                         Escape(server.password) + "@" + address;
      if (!parsed.query.empty()) turn += "?" + parsed.query;
      out->turn_servers.push_back(turn);
    }
  }
}

}  // namespace deskhelp::rtcengine
