#include "sio/connection_failure.h"

namespace deskhelp::socketio {

std::string_view FailureName(FailureKind kind) {
  switch (kind) {
    case FailureKind::kNone:
      return "";
    case FailureKind::kBadAddress:
      return "bad-address";
    case FailureKind::kNameNotResolved:
      return "name-not-resolved";
    case FailureKind::kRefused:
      return "refused";
    case FailureKind::kUnreachable:
      return "unreachable";
    case FailureKind::kTimedOut:
      return "timed-out";
    case FailureKind::kCertificateUntrusted:
      return "certificate-untrusted";
    case FailureKind::kCertificateName:
      return "certificate-name";
    case FailureKind::kCertificateExpired:
      return "certificate-expired";
    case FailureKind::kTlsHandshake:
      return "tls-handshake";
    case FailureKind::kHttpError:
      return "http-error";
    case FailureKind::kNotSocketIo:
      return "not-socketio";
    case FailureKind::kLost:
      return "lost";
  }
  return "";
}

std::string_view FailureDescription(FailureKind kind) {
  switch (kind) {
    case FailureKind::kNone:
      return "no failure";
    case FailureKind::kBadAddress:
      return "the server address is not usable";
    case FailureKind::kNameNotResolved:
      return "the server's name could not be resolved";
    case FailureKind::kRefused:
      return "the connection was refused (is the server running?)";
    case FailureKind::kUnreachable:
      return "the server's network cannot be reached";
    case FailureKind::kTimedOut:
      return "the server did not answer in time";
    case FailureKind::kCertificateUntrusted:
      return "the server's certificate is not trusted";
    case FailureKind::kCertificateName:
      return "the server's certificate is for another name";
    case FailureKind::kCertificateExpired:
      return "the server's certificate has expired or is not valid yet";
    case FailureKind::kTlsHandshake:
      return "the secure connection (TLS) could not be set up";
    case FailureKind::kHttpError:
      return "the server refused the WebSocket upgrade";
    case FailureKind::kNotSocketIo:
      return "the server does not speak Socket.IO";
    case FailureKind::kLost:
      return "the connection to the server was lost";
  }
  return "";
}

}  // namespace deskhelp::socketio
