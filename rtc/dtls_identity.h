// Who is at the other end of a session's DTLS: the peer's certificate
// checked against the fingerprint its description named, and the
// verification code both sides show, derived from the fingerprints of the
// two certificates of the running connection.
//
// webrtcbin (1.22) accepts any certificate the peer presents: its DTLS
// elements take every one, and nothing compares it with the description's
// a=fingerprint. Whoever relays the descriptions could otherwise stand in
// the middle unseen.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace deskhelp::rtcengine {

// The SHA-256 fingerprint of the first certificate in `pem`, over its DER,
// as SDP writes it: 32 upper-case hex pairs joined by ':'. "" when `pem`
// holds no readable certificate.
std::string CertificateFingerprint(const std::string& pem);

// The sha-256 fingerprints an SDP text names (session and media level),
// upper case, in order; others (sha-1, ...) are left out.
std::vector<std::string> DescriptionFingerprints(const std::string& sdp);

// The verification code of two fingerprints: eight decimal digits, leading
// zeros kept. The same for either order. PBKDF2-HMAC-SHA256 (100000
// rounds, salt "deskhelp verification code v1") over the two texts sorted
// and joined by a line feed; the first four bytes, big-endian, mod 10^8.
// The rounds make grinding a certificate for a wanted code costly. ""
// when either is empty or OpenSSL fails.
std::string VerificationCode(const std::string& first, const std::string& second);

// The check for one peer connection. The peer's certificate is compared
// inside the DTLS handshake, before any key is exported: a certificate
// that is not the one named stops all traffic of the connection at once
// (probes on webrtcbin's DTLS elements drop it), and `refused` hears why.
// Once the connection is up the code goes to `verified`.
class PeerIdentityCheck : public std::enable_shared_from_this<PeerIdentityCheck> {
 public:
  // `refused`: any thread, at most once. `verified`: the network thread,
  // at most once, never after `refused`.
  using Refused = std::function<void(const std::string& reason)>;
  using Verified = std::function<void(const std::string& code)>;
  // Runs a task on the network thread.
  using Post = std::function<void(std::function<void()>)>;
  static std::shared_ptr<PeerIdentityCheck> Create(Post post, Refused refused, Verified verified);

  // Any thread: a remote description now in force (its SDP text). Each
  // one's sha-256 fingerprints must all name the peer's certificate.
  void ExpectPeer(const std::string& sdp);
  // Network thread, after each description is in force: watches the DTLS
  // elements webrtcbin has made since, and webrtcbin's connection state.
  void Watch(GstElement* webrtc);
  // Network thread: webrtcbin says the connection is up. Reads both
  // certificates from its DTLS transports, checks the peer's again and
  // reports the code. Watch calls it.
  void Connected(GstElement* webrtc);
  // Network thread, before the pipeline goes: nothing is reported after.
  void Stop();

  bool refused() const { return refused_; }

 private:
  PeerIdentityCheck(Post post, Refused refused, Verified verified)
      : post_(std::move(post)),
        refused_callback_(std::move(refused)),
        verified_callback_(std::move(verified)) {}

  // Any thread. Why `pem` is not the certificate the description named, or
  // "" when it is.
  std::string Mismatch(const std::string& pem);
  void Refuse(const std::string& reason);

  static void OnPeerPem(GObject* decoder, GParamSpec*, gpointer data);
  static void OnConnectionState(GstElement* webrtc, GParamSpec*, gpointer data);
  static GstPadProbeReturn DropWhenRefused(GstPad*, GstPadProbeInfo*, gpointer data);

  const Post post_;
  const Refused refused_callback_;
  const Verified verified_callback_;
  std::mutex mutex_;
  std::vector<std::string> expected_;  // under mutex_
  std::atomic<bool> refused_{false};
  std::atomic<bool> stopped_{false};
  // Network thread.
  struct Hooked {
    GstElement* element;
    gulong handler;  // 0 for none
    GstPad* pad;
    gulong probe;
  };
  std::vector<Hooked> hooked_;
  GstElement* webrtc_ = nullptr;  // with a reference, once watched
  gulong state_handler_ = 0;
  bool reported_ = false;
};

}  // namespace deskhelp::rtcengine
