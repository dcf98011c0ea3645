/*
 * Ties a DTLS connection to the certificate fingerprints named in the peer's session descriptions,
 * and derives a short code from the two certificates in use. ExpectPeer collects the named
 * fingerprints, and Watch hooks webrtcbin's DTLS elements so that the peer's PEM is compared as
 * soon as it is notified. A mismatch sets refused_, which the pad probes read to drop traffic.
 * When webrtcbin reports itself connected, Connected compares again on the transports and hands
 * out the code. ExpectPeer has to come before the handshake, because an empty list counts as a
 * mismatch, and Stop has to undo what Watch attached.
 */
#include "rtc/dtls_identity.h"

#include <gst/webrtc/webrtc.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "base/logging.h"
#include "rtc/handover.h"

namespace deskhelp::rtcengine {

namespace {

// Salt and round count go into the derived code, so both ends need identical values or their codes
// differ for the same pair of certificates.
constexpr char kCodeSalt[] = "deskhelp verification code v1";
constexpr int kCodeRounds = 100000;

// Changes ASCII letters only and ignores the locale; digits, ':' and '-' pass through, so
// "sha-256" becomes "SHA-256".
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// g_object_get hands back an allocated copy of a string property, which is freed here; a null
// property reads as "".
std::string Take(gpointer object, const char* property) {
  gchar* value = nullptr;
  g_object_get(object, property, &value, nullptr);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

// The DTLS transports of webrtcbin's transceivers and of its SCTP
// transport, each once, each with a reference the caller drops.
std::vector<GstWebRTCDTLSTransport*> DtlsTransports(GstElement* webrtc) {
  std::vector<GstWebRTCDTLSTransport*> transports;
  // Takes over the caller's reference: it either moves into the list or is dropped at once.
  // Bundled media share one transport, so the same pointer can turn up several times, and a
  // duplicate must not keep a second reference.
  auto add = [&](GstWebRTCDTLSTransport* transport) {
    if (!transport) return;
    if (std::find(transports.begin(), transports.end(), transport) != transports.end()) {
      gst_object_unref(transport);
      return;
    }
    transports.push_back(transport);
  };
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  for (guint i = 0; transceivers && i < transceivers->len; ++i) {
    auto* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(transceiver, "sender", &sender, nullptr);
    if (!sender) continue;
    GstWebRTCDTLSTransport* transport = nullptr;
    g_object_get(sender, "transport", &transport, nullptr);
    add(transport);
    gst_object_unref(sender);
  }
  if (transceivers) g_array_unref(transceivers);
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    GstWebRTCDTLSTransport* transport = nullptr;
    g_object_get(sctp, "transport", &transport, nullptr);
    add(transport);
    gst_object_unref(sctp);
  }
  return transports;
}

}  // namespace

std::string CertificateFingerprint(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return "";
  // Skips other blocks (the local identity's PEM carries its key too).
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!certificate) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // For SHA-256 length comes back as 32, which drives the loop below.
  const bool ok = X509_digest(certificate, EVP_sha256(), digest, &length) == 1;
  X509_free(certificate);
  if (!ok) return "";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // Room for ':', two hex digits and the terminator. Bytes 0A FF give "0A" and then ":FF", so
    // only the first pair goes without a separator.
    char pair[4];
    std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
    text += pair;
  }
  return text;
}

std::vector<std::string> DescriptionFingerprints(const std::string& sdp) {
  std::vector<std::string> found;
  std::istringstream lines(sdp);
  std::string line;
  constexpr std::string_view kAttribute = "a=fingerprint:";
  while (std::getline(lines, line)) {
    // SDP lines end in CR LF and getline removes only the LF; a CR left in place would stay on the
    // line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, kAttribute.size(), kAttribute) != 0) continue;
    // "a=fingerprint:sha-256 ab:cd" splits into hash "sha-256" and value "ab:cd", and is stored as
    // "AB:CD". The upper case matches what CertificateFingerprint prints, so the two can be
    // compared as plain strings.
    std::istringstream fields(line.substr(kAttribute.size()));
    std::string hash, value;
    if (!(fields >> hash >> value)) continue;
    if (Upper(hash) != "SHA-256") continue;
    found.push_back(Upper(value));
  }
  return found;
}

std::string VerificationCode(const std::string& first, const std::string& second) {
  if (first.empty() || second.empty()) return "";
  // One side's local fingerprint is the other side's remote one; sorting gives both the same text.
  // ("B", "A") and ("A", "B") both become "A", a line feed, "B".
  const std::string password = std::min(first, second) + "\n" + std::max(first, second);
  unsigned char out[4];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(kCodeSalt), sizeof kCodeSalt - 1,
                        kCodeRounds, EVP_sha256(), sizeof out, out) != 1) {
    return "";
  }
  // Bytes 12 34 56 78 (hex) make 305419896; the remainder by 10^8 is 5419896, printed as
  // "05419896". Widening to uint32_t first keeps the shift by 24 out of the sign bit of an int.
  const uint32_t number = (uint32_t{out[0]} << 24) | (uint32_t{out[1]} << 16) |
                          (uint32_t{out[2]} << 8) | uint32_t{out[3]};
  char code[16];
  std::snprintf(code, sizeof code, "%08u", static_cast<unsigned>(number % 100000000u));
  return code;
}

std::shared_ptr<PeerIdentityCheck> PeerIdentityCheck::Create(Post post, Refused refused,
                                                             Verified verified) {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr because Watch calls shared_from_this.
  return std::shared_ptr<PeerIdentityCheck>(
      new PeerIdentityCheck(std::move(post), std::move(refused), std::move(verified)));
}

void PeerIdentityCheck::ExpectPeer(const std::string& sdp) {
  // The peer's certificate cannot change within a connection: every
  // description it sends must name the same one.
  std::lock_guard lock(mutex_);
  // Fingerprints add up over successive descriptions and are never removed; repeats are skipped. A
  // second, different one therefore makes Mismatch fail for any certificate.
  for (std::string& named : DescriptionFingerprints(sdp)) {
    if (std::find(expected_.begin(), expected_.end(), named) == expected_.end())
      expected_.push_back(std::move(named));
  }
}

std::string PeerIdentityCheck::Mismatch(const std::string& pem) {
  const std::string presented = CertificateFingerprint(pem);
  std::vector<std::string> expected;
  {
    // Copied under the lock so that comparing and logging run without it, as ExpectPeer may be
    // called from another thread meanwhile.
    std::lock_guard lock(mutex_);
    expected = expected_;
  }
  if (presented.empty()) return "its certificate is unreadable";
  if (expected.empty()) return "its description names no sha-256 fingerprint";
  // All named fingerprints must match, not just one: with A and B expected, presenting A still
  // fails on B.
  for (const std::string& named : expected) {
    if (named != presented) {
      DH_LOG(DEBUG) << "DTLS: the peer presented " << presented << ", its description named "
                    << named;
      return "its certificate is not the one its description named";
    }
  }
  return "";
}

void PeerIdentityCheck::Refuse(const std::string& reason) {
  // The handshake check and Connected can both get here; the exchange lets only the first one
  // report. The flag is set before the callback runs, so the probes already drop buffers by then.
  if (refused_.exchange(true)) return;
  DH_LOG(ERROR) << "DTLS: refusing the peer: " << reason
                << "; someone between the two sides may have replaced it";
  if (!stopped_ && refused_callback_) refused_callback_("the peer's identity: " + reason);
}

void PeerIdentityCheck::OnPeerPem(GObject* decoder, GParamSpec*, gpointer data) {
  TakeOver(data);
  auto& self = *static_cast<std::shared_ptr<PeerIdentityCheck>*>(data);
  // Inside the handshake, before its keys are exported: a refusal here
  // stops the connection before any picture or input can pass.
  const std::string pem = Take(decoder, "peer-pem");
  // No PEM yet is not treated as a mismatch here. Connected passes the transport's certificate to
  // Mismatch even when empty, and there it is refused.
  if (pem.empty()) return;
  const std::string why = self->Mismatch(pem);
  if (!why.empty()) self->Refuse(why);
}

GstPadProbeReturn PeerIdentityCheck::DropWhenRefused(GstPad*, GstPadProbeInfo*, gpointer data) {
  TakeOver(data);
  auto& self = *static_cast<std::shared_ptr<PeerIdentityCheck>*>(data);
  // Runs for each buffer or buffer list on the pad. DROP discards the data but leaves the probe
  // installed, so a refusal takes hold without touching the pads.
  return self->refused_ ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void PeerIdentityCheck::OnConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  TakeOver(data);
  auto& self = *static_cast<std::shared_ptr<PeerIdentityCheck>*>(data);
  // Read on the network thread, not inside webrtcbin's emission. The
  // reference goes with the task, also when a stopping thread drops it.
  std::shared_ptr<GstElement> ref(GST_ELEMENT(gst_object_ref(webrtc)),
                                  [](GstElement* e) { gst_object_unref(e); });
  self->post_([self, ref] {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    // The state is read when the task runs, not when it was queued, so more than one task may find
    // CONNECTED; reported_ keeps the code to a single report.
    g_object_get(ref.get(), "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) self->Connected(ref.get());
  });
}

void PeerIdentityCheck::Watch(GstElement* webrtc) {
  if (!webrtc || stopped_) return;
  // Watch is called repeatedly, but the connection handler is attached only the first time.
  if (!webrtc_) {
    webrtc_ = GST_ELEMENT(gst_object_ref(webrtc));
    // The handler owns this shared_ptr copy, which keeps the check alive while it is connected.
    // The check in turn holds a reference to webrtcbin, a cycle that lasts until Stop disconnects
    // the handler.
    auto* data = new std::shared_ptr<PeerIdentityCheck>(shared_from_this());
    HandOver(data);
    state_handler_ = g_signal_connect_data(
        webrtc, "notify::connection-state", G_CALLBACK(&PeerIdentityCheck::OnConnectionState), data,
        [](gpointer data, GClosure*) {
          TakeOver(data);
          delete static_cast<std::shared_ptr<PeerIdentityCheck>*>(data);
        },
        GConnectFlags(0));
  }
  auto hook = [&](const char* factory, const char* pad_name, bool watch_pem) {
    // Searches nested bins too, since the DTLS elements sit inside webrtcbin's own child bins.
    GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(webrtc), factory);
    GValue item = G_VALUE_INIT;
    while (it && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      // Comparing addresses is enough: hooked_ holds a reference to its elements, so an address
      // cannot be reused by a new element while it is listed.
      const bool known = std::any_of(hooked_.begin(), hooked_.end(),
                                     [&](const Hooked& h) { return h.element == element; });
      if (!known) {
        // Zero ids and a null pad mean there is nothing to undo, which is how Stop reads them.
        Hooked hooked{GST_ELEMENT(gst_object_ref(element)), 0, nullptr, 0};
        // A pad probe's destroy callback takes one argument and a closure's takes two, hence
        // separate deleters for the same kind of data.
        auto free_data = [](gpointer data) {
          TakeOver(data);
          delete static_cast<std::shared_ptr<PeerIdentityCheck>*>(data);
        };
        if (watch_pem) {
          auto* data = new std::shared_ptr<PeerIdentityCheck>(shared_from_this());
          HandOver(data);
          hooked.handler = g_signal_connect_data(
              element, "notify::peer-pem", G_CALLBACK(&PeerIdentityCheck::OnPeerPem), data,
              [](gpointer data, GClosure*) {
                TakeOver(data);
                delete static_cast<std::shared_ptr<PeerIdentityCheck>*>(data);
              },
              GConnectFlags(0));
        }
        hooked.pad = gst_element_get_static_pad(element, pad_name);
        if (hooked.pad) {
          auto* data = new std::shared_ptr<PeerIdentityCheck>(shared_from_this());
          // Done before the probe is added, because a streaming thread may call it from that
          // moment on.
          HandOver(data);
          hooked.probe = gst_pad_add_probe(
              hooked.pad,
              GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
              &PeerIdentityCheck::DropWhenRefused, data, free_data);
        } else {
          DH_LOG(WARNING) << "DTLS: no " << pad_name << " pad on " << factory;
        }
        hooked_.push_back(hooked);
      }
      // Releases the iterator's reference to this element and keeps the value usable for the next
      // step; hooked_ has its own reference.
      g_value_reset(&item);
    }
    g_value_unset(&item);
    if (it) gst_iterator_free(it);
  };
  // What comes in is held back at the decoder, what goes out at the
  // encoder: once refused, the connection carries nothing either way.
  hook("dtlssrtpdec", "sink", true);
  // Only the decoder's peer-pem is watched; the encoder just gets the dropping probe.
  hook("dtlssrtpenc", "src", false);
}

void PeerIdentityCheck::Connected(GstElement* webrtc) {
  if (!webrtc || stopped_ || reported_ || refused_) return;
  std::string local, remote;
  for (GstWebRTCDTLSTransport* transport : DtlsTransports(webrtc)) {
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &state, nullptr);
    // A transport still shaking hands is passed over, not refused.
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) {
      const std::string peer = Take(transport, "remote-certificate");
      const std::string why = Mismatch(peer);
      if (!why.empty()) {
        gst_object_unref(transport);
        Refuse(why);
        return;
      }
      // The first connected transport supplies both fingerprints for the code. Later ones still go
      // through Mismatch but do not change it.
      if (remote.empty()) {
        local = CertificateFingerprint(Take(transport, "certificate"));
        remote = CertificateFingerprint(peer);
      }
    }
    gst_object_unref(transport);
  }
  // Leaves reported_ unset, so a later connected notification can try again.
  if (local.empty() || remote.empty()) return;  // not up yet
  // Set before the code is derived, so a failed derivation is not tried again.
  reported_ = true;
  const std::string code = VerificationCode(local, remote);
  if (code.empty()) {
    DH_LOG(WARNING) << "DTLS: no verification code (OpenSSL failed)";
    return;
  }
  DH_LOG(INFO) << "DTLS: the peer's certificate is the one its description named; "
                  "verification code derived";
  if (verified_callback_) verified_callback_(code);
}

void PeerIdentityCheck::Stop() {
  // Set first, so that callbacks arriving during the teardown see it.
  stopped_ = true;
  if (webrtc_) {
    // Disconnecting frees the handler's shared_ptr copy, as removing a probe does below, so the
    // caller needs a shared_ptr of its own throughout Stop.
    g_signal_handler_disconnect(webrtc_, state_handler_);
    gst_object_unref(webrtc_);
    webrtc_ = nullptr;
  }
  // Handler and probe go before the references to the element and pad they are attached to.
  // Clearing the list afterwards leaves a second Stop with nothing to do.
  for (Hooked& hooked : hooked_) {
    if (hooked.handler) g_signal_handler_disconnect(hooked.element, hooked.handler);
    if (hooked.pad) {
      if (hooked.probe) gst_pad_remove_probe(hooked.pad, hooked.probe);
      gst_object_unref(hooked.pad);
    }
    gst_object_unref(hooked.element);
  }
  hooked_.clear();
}

}  // namespace deskhelp::rtcengine
