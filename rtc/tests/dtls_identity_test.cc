// The verification code, the certificate fingerprint and the fingerprints a
// description names. The code's known answers are the console's too
// (tools/signaling-server/tests/console/verification.test.js), so both
// sides derive the same code from the same pair.
#include "rtc/dtls_identity.h"

#include <gtest/gtest.h>

#include <string>

namespace deskhelp::rtcengine {
namespace {

// An EC certificate and its key; the fingerprint is what
// `openssl x509 -noout -fingerprint -sha256` says of it.
constexpr char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhTCCASugAwIBAgIUbLxwuu5af27hrDSZ/hAh07gcROkwCgYIKoZIzj0EAwIw\n"
    "GDEWMBQGA1UEAwwNZGVza2hlbHAtdGVzdDAeFw0yNzAxMDUwMjEzMzZaFw0zNzAx\n"
    "MDIwMjEzMzZaMBgxFjAUBgNVBAMMDWRlc2toZWxwLXRlc3QwWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAARyp06feg4FZCfPwQA5HrA6HtJ6W0dTLXXo223szi+JSwiD\n"
    "8y7u1COF2SwZq2hP/xmX4maH0gAQ7yt2k93B1u7Co1MwUTAdBgNVHQ4EFgQUvwbA\n"
    "S5D/H4aVYbRgMquizdN61nUwHwYDVR0jBBgwFoAUvwbAS5D/H4aVYbRgMquizdN6\n"
    "1nUwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEA5aXfelIq/Z2P\n"
    "uzvCO6GoqYm63ZSyKcEW348a59wZkPwCIErJN9iF3vC5iFTVmVeFFoDPdAzcIe/P\n"
    "zGs+KNOK+epK\n"
    "-----END CERTIFICATE-----\n";
constexpr char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgr6rzxj3OatjSUymr\n"
    "Uq3ExprloK0KOAQAHqA/BTTxCQmhRANCAARyp06feg4FZCfPwQA5HrA6HtJ6W0dT\n"
    "LXXo223szi+JSwiD8y7u1COF2SwZq2hP/xmX4maH0gAQ7yt2k93B1u7C\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kFingerprint[] =
    "D8:DE:F9:0F:AC:3B:F4:72:C9:37:9A:60:FB:AC:F5:FA:16:2B:AB:11:F8:23:BA:09:4F:05:1E:43:F5:FC:BC:"
    "A9";

struct CodeCase {
  const char* first;
  const char* second;
  const char* code;
};

// Computed with Node's crypto.pbkdf2Sync and Python's hashlib apart from
// this code; the second keeps a leading zero.
constexpr CodeCase kCodes[] = {
    {"EF:A2:35:32:C0:B7:51:3D:2C:DB:16:A5:25:F5:A4:13:1C:8B:AC:13:2C:DE:D5:16:A6:DC:D5:04:E9:B6:6A:"
     "EE",
     "5B:2C:6E:1C:17:85:20:64:F4:44:30:E0:0B:29:66:9B:46:2A:59:12:CF:27:FD:F2:C1:16:95:96:0A:F7:F4:"
     "D7",
     "64949939"},
    {"08:12:34:EC:CD:2D:18:EA:C1:09:84:44:32:FA:77:C2:F6:08:62:45:6E:2A:21:09:FF:33:10:56:99:BD:FE:"
     "48",
     "6F:2D:C7:65:73:9A:99:C5:52:48:5B:7C:15:51:BE:51:6B:4C:3E:3A:14:3D:7F:72:C8:2C:94:A3:10:1F:A6:"
     "6A",
     "02865321"},
};

TEST(VerificationCodeTest, KnownAnswersInEitherOrder) {
  for (const CodeCase& c : kCodes) {
    EXPECT_EQ(VerificationCode(c.first, c.second), c.code) << c.first;
    EXPECT_EQ(VerificationCode(c.second, c.first), c.code) << c.first;
  }
}

TEST(VerificationCodeTest, AnyChangedFingerprintChangesTheCode) {
  const CodeCase& c = kCodes[0];
  std::string other = c.second;
  other.back() = other.back() == '7' ? '8' : '7';
  EXPECT_NE(VerificationCode(c.first, other), c.code);
  // The relay in the middle: each side pairs its own certificate with the
  // relay's, and the two codes differ.
  EXPECT_NE(VerificationCode(c.first, kFingerprint), VerificationCode(c.second, kFingerprint));
  EXPECT_EQ(VerificationCode("", c.second), "");
  EXPECT_EQ(VerificationCode(c.first, ""), "");
}

TEST(CertificateFingerprintTest, ReadsTheCertificateWhereverItStands) {
  EXPECT_EQ(CertificateFingerprint(kCertificate), kFingerprint);
  // The local identity's PEM carries its key beside the certificate.
  EXPECT_EQ(CertificateFingerprint(std::string(kKey) + kCertificate), kFingerprint);
  EXPECT_EQ(CertificateFingerprint(std::string(kCertificate) + kKey), kFingerprint);
  EXPECT_EQ(CertificateFingerprint(""), "");
  EXPECT_EQ(CertificateFingerprint(kKey), "");
  std::string broken = kCertificate;
  broken[100] = broken[100] == 'A' ? 'B' : 'A';
  EXPECT_NE(CertificateFingerprint(broken), kFingerprint);
}

TEST(DescriptionFingerprintsTest, SessionAndMediaLevelSha256Only) {
  const std::string sdp =
      "v=0\r\n"
      "o=- 1 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=fingerprint:sha-256 d8:de:f9:0f:ac:3b:f4:72:c9:37:9a:60:fb:ac:f5:fa:16:2b:ab:11:f8:23:"
      "ba:09:4f:05:1e:43:f5:fc:bc:a9\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
      "a=fingerprint:SHA-256 AA:BB\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
      "a=fingerprint:sha-256\r\n"
      "a=fingerprint:sha-256 " +
      std::string(kFingerprint) + "\n";
  const std::vector<std::string> expected = {kFingerprint, "AA:BB", kFingerprint};
  EXPECT_EQ(DescriptionFingerprints(sdp), expected);
  EXPECT_TRUE(DescriptionFingerprints("v=0\r\nm=video 9 RTP/AVP 96\r\n").empty());
}

}  // namespace
}  // namespace deskhelp::rtcengine
