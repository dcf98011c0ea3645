// Why a connection to the Socket.IO server could not be made or ended, in
// kinds a person can act on and pass on: the kind's name is stable (the UI
// keys its texts by it), the description is for the log.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace deskhelp::socketio {

enum class FailureKind {
  kNone,
  kBadAddress,            // the URL itself is unusable
  kNameNotResolved,       // DNS: no such host
  kRefused,               // nothing listens there: the server is down
  kUnreachable,           // no route to the host or network
  kTimedOut,              // no answer within the attempt's time
  kCertificateUntrusted,  // the chain does not lead to a trusted CA
  kCertificateName,       // the certificate is for another name
  kCertificateExpired,    // expired or not yet valid (or the clock is wrong)
  kTlsHandshake,          // any other TLS failure (versions, ciphers, junk)
  kHttpError,             // an HTTP answer instead of the WebSocket upgrade
  kNotSocketIo,           // a WebSocket, but not speaking Engine.IO/Socket.IO
  kLost,                  // the connection was up and went
};

struct ConnectionFailure {
  FailureKind kind = FailureKind::kNone;
  std::string detail;  // the library's own words, for the log
};

// "refused", "certificate-untrusted", ... ("" for kNone).
std::string_view FailureName(FailureKind kind);
// "the connection was refused (is the server running?)", ...
std::string_view FailureDescription(FailureKind kind);

// A failed TCP connect: nothing listening, no route, or no answer.
FailureKind ConnectFailureKind(const boost::system::error_code& ec);
// A failed TLS handshake, by what the certificate check found
// (SSL_get_verify_result).
FailureKind TlsFailureKind(long verify);

}  // namespace deskhelp::socketio
