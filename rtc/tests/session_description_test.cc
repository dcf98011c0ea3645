// Description and candidate texts: parsed, refused, written back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rtc/peer_connection_interface.h"
#include "rtc/tests/sample_offer.h"

namespace deskhelp::rtcengine {
namespace {

// ---- descriptions and candidates ------------------------------------------------

TEST(SessionDescriptionTest, AcceptsAWellFormedOffer) {
  SdpParseError error;
  // LF-only line ends are accepted and written back as CRLF.
  std::string lf = kOffer;
  // Erases one character at each \r\n, the \r, until no pair is left.
  for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
  auto desc = CreateSessionDescription("offer", lf, &error);
  ASSERT_TRUE(desc) << error.description;
  EXPECT_EQ(desc->type(), "offer");
  std::string text;
  ASSERT_TRUE(desc->ToString(&text));
  // kOffer still has its CRLF line ends, so equality proves that they were put back and that
  // nothing else changed.
  EXPECT_EQ(text, kOffer);
  EXPECT_EQ(desc->mids(), (std::vector<std::string>{"0", "1"}));
  // The other two accepted types take the same text, and the error record may be null.
  for (const char* type : {"answer", "pranswer"}) {
    EXPECT_TRUE(CreateSessionDescription(type, kOffer, nullptr)) << type;
  }
}

// Types are matched exactly, so "OFFER" is refused although "offer" is fine. The record starts out
// as "stale" to prove that it is cleared and not just left untouched. An empty description sets
// this refusal apart from malformed SDP, which has to give a reason.
TEST(SessionDescriptionTest, UnknownTypeIsRefusedWithAnEmptyRecord) {
  for (const char* type : {"", "offer-loopback", "OFFER", "rollback", "42", "true"}) {
    SdpParseError error{"stale", "stale"};
    EXPECT_FALSE(CreateSessionDescription(type, kOffer, &error)) << type;
    EXPECT_EQ(error.line, "") << type;
    EXPECT_EQ(error.description, "") << type;
  }
}

// The reported line comes without its line end. It is empty when no single line is to blame, as
// for an empty text or a missing s= line. A missing t= line is noticed only at the m= line that
// follows, so that line is the one named.
TEST(SessionDescriptionTest, MalformedSdpIsRefusedWithTheLine) {
  const std::string o = "o=- 1 2 IN IP4 127.0.0.1\r\n";
  struct Case {
    std::string sdp;
    std::string line;
  } cases[] = {
      {"", ""},
      {"garbage", "garbage"},
      {"v=1\r\n" + o + "s=-\r\nt=0 0\r\n", "v=1"},
      {"v=0\r\n" + o + "s=-\r\nt=0 0\r\nnot a line\r\n", "not a line"},
      {"v=0\r\n" + o + "s=-\r\nt=0 0\r\nX=upper\r\n", "X=upper"},
      {"v=0\r\no=- x 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", "o=- x 2 IN IP4 127.0.0.1"},
      {"v=0\r\n" + o + "s=-\r\nm=video 9 RTP/AVP 96\r\n", "m=video 9 RTP/AVP 96"},
      {"v=0\r\n" + o + "s=-\r\nt=0 0\r\nm=video port RTP/AVP 96\r\n", "m=video port RTP/AVP 96"},
      {"v=0\r\n" + o + "s=-\r\nt=0 0\r\nm=video 9 RTP/AVP\r\n", "m=video 9 RTP/AVP"},
      {"v=0\r\n" + o +
           "s=-\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\na=candidate:1 1 udp x 1.2.3.4 5 typ host\r\n",
       "a=candidate:1 1 udp x 1.2.3.4 5 typ host"},
      {"v=0\r\n" + o + "t=0 0\r\n", ""},
  };
  for (const Case& c : cases) {
    SdpParseError error;
    EXPECT_FALSE(CreateSessionDescription("offer", c.sdp, &error)) << c.sdp;
    EXPECT_EQ(error.line, c.line) << c.sdp;
    EXPECT_FALSE(error.description.empty()) << c.sdp;
  }
}

// Writing back drops a leading "a=" and the trailing line end but keeps the rest as given: TCP
// stays in capitals, and pairs after the type, such as "generation 0", are carried along.
TEST(IceCandidateTest, ParsesAndWritesBackCandidates) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"candidate:1735183330 1 udp 2122194687 127.0.0.1 54705 typ host generation 0 ufrag FF9+",
       "candidate:1735183330 1 udp 2122194687 127.0.0.1 54705 typ host generation 0 ufrag FF9+"},
      {"a=candidate:2 1 TCP 1518214911 127.0.0.1 9 typ host tcptype active\r\n",
       "candidate:2 1 TCP 1518214911 127.0.0.1 9 typ host tcptype active"},
      {"candidate:3 1 udp 41885439 127.0.0.1 50001 typ relay raddr 0.0.0.0 rport 0",
       "candidate:3 1 udp 41885439 127.0.0.1 50001 typ relay raddr 0.0.0.0 rport 0"},
  };
  for (const Case& c : cases) {
    SdpParseError error;
    // The mid and the line index are passed in beside the text and must come back from the
    // candidate unchanged.
    auto candidate = CreateIceCandidate("0", 0, c.in, &error);
    ASSERT_TRUE(candidate) << c.in << ": " << error.description;
    std::string text;
    ASSERT_TRUE(candidate->ToString(&text));
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(candidate->sdp_mid(), "0");
    EXPECT_EQ(candidate->sdp_mline_index(), 0);
  }
}

TEST(IceCandidateTest, RefusesMalformedCandidates) {
  // Most entries break one field of an otherwise good candidate, so a refusal points at that
  // check: port 70000, for example, is above 65535. The last two have an attribute without its
  // value and a related port that is not a number.
  for (const char* bad : {
           "",
           "hello",
           "candidate:",
           "candidate:1 1 udp 2122194687 127.0.0.1 54705",            // no type
           "candidate:1 1 sctp 2122194687 127.0.0.1 54705 typ host",  // transport
           "candidate:1 0 udp 2122194687 127.0.0.1 54705 typ host",   // component 0
           "candidate:1 1 udp -5 127.0.0.1 54705 typ host",           // priority
           "candidate:1 1 udp 2122194687 127.0.0.1 70000 typ host",   // port
           "candidate:1 1 udp 2122194687 127.0.0.1 54705 type host",  // keyword
           "candidate:1 1 udp 2122194687 127.0.0.1 54705 typ local",  // type
           "candidate:1 1 udp 2122194687 127.0.0.1 54705 typ host generation",
           "candidate:1 1 udp 2122194687 127.0.0.1 54705 typ srflx raddr 1.2.3.4 rport x",
       }) {
    SdpParseError error;
    EXPECT_FALSE(CreateIceCandidate("0", 0, bad, &error)) << bad;
    EXPECT_FALSE(error.description.empty()) << bad;
  }
  SdpParseError error;
  // The candidate text is well formed here; the negative line index alone must cause the refusal.
  EXPECT_FALSE(CreateIceCandidate("0", -1, "candidate:1 1 udp 1 127.0.0.1 5 typ host", &error));
}

}  // namespace
}  // namespace deskhelp::rtcengine
