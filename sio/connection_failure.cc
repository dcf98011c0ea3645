/*
 * Sorts connection errors into FailureKind values and gives each kind its fixed texts.
 * ConnectFailureKind handles a failed TCP connect and TlsFailureKind a failed TLS handshake;
 * FailureName and FailureDescription then turn the kind into a key or a log sentence. The
 * functions keep no state, and the returned views point at string literals, so they stay valid for
 * the whole run.
 */
#include "sio/connection_failure.h"

#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>

namespace deskhelp::socketio {

// The switch has no default, so a compiler that checks enum switches can warn when a new kind
// lacks a name. Changing an existing string breaks the texts keyed by it.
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
  // Reached only by a value outside the enumerators, which then reads like kNone.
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

FailureKind ConnectFailureKind(const boost::system::error_code& ec) {
  namespace errc = boost::asio::error;
  if (ec == errc::connection_refused) return FailureKind::kRefused;
  if (ec == errc::timed_out) return FailureKind::kTimedOut;
  if (ec == errc::host_unreachable || ec == errc::network_unreachable || ec == errc::network_down)
    return FailureKind::kUnreachable;
  // Errors not matched above also count as refused, connection_reset for example; the caller's
  // detail text keeps the real message.
  return FailureKind::kRefused;
}

// Takes an OpenSSL verify code, not the handshake's own error.
FailureKind TlsFailureKind(long verify) {
  switch (verify) {
    // The certificate check recorded no error, so the handshake failed for another reason, such as
    // no common protocol version.
    case X509_V_OK:
      return FailureKind::kTlsHandshake;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return FailureKind::kCertificateName;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return FailureKind::kCertificateExpired;
    // The remaining codes are chain problems and the like, for example a self-signed certificate.
    default:
      return FailureKind::kCertificateUntrusted;
  }
}

}  // namespace deskhelp::socketio
