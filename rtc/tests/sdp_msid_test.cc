/*
 * Checks that WithLocalTrackIds puts a given stream and track name on the video lines that send,
 * and leaves other lines alone. Each case sets its video section between a shared head and a data
 * channel section, runs the rewrite, and has Names reduce the result to its m= and msid lines.
 * Only those are compared, in order, so a name that is missing, doubled or in the wrong section
 * shows up.
 */
#include "rtc/sdp_msid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deskhelp::rtcengine {
namespace {

// The lines of `sdp` that name a stream, in order.
std::vector<std::string> Names(const std::string& sdp) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find("\r\n", start);
    if (end == std::string::npos) end = sdp.size();
    const std::string line = sdp.substr(start, end - start);
    // rfind with position 0 tests for a prefix. The space in " msid:" is what catches a=ssrc lines
    // such as "a=ssrc:39 msid:screen video".
    if (line.rfind("m=", 0) == 0 || line.rfind("a=msid:", 0) == 0 ||
        line.find(" msid:") != std::string::npos)
      names.push_back(line);
    // Skips the \r\n. After a last line without one, start lands past the size and the loop ends.
    start = end + 2;
  }
  return names;
}

const char kHead[] = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n";
const char kData[] =
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n";

TEST(SdpMsidTest, EverySendingVideoLineNamesTheStreamWhetherTheSsrcIsKnownOrNot) {
  struct Case {
    std::string name;
    std::string video;
    std::vector<std::string> names;
  };
  const std::string m = "m=video 9 UDP/TLS/RTP/SAVPF 96";
  const std::vector<Case> cases = {
      {"an answer made before the first picture: no a=ssrc",
       m + "\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=rtpmap:96 VP8/90000\r\na=sendonly\r\n",
       {m, "a=msid:screen video"}},
      {"an offer made after it: webrtcbin's own names replaced",
       m + "\r\nc=IN IP4 0.0.0.0\r\na=sendonly\r\na=ssrc:39 msid:user1@host-6c "
           "webrtctransceiver0\r\n"
           "a=ssrc:39 cname:user1@host-6c\r\na=mid:0\r\na=rtpmap:96 VP8/90000\r\n",
       {m, "a=ssrc:39 msid:screen video", "a=msid:screen video"}},
      {"an a=msid of another name replaced, not doubled",
       m + "\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=msid:other t\r\na=sendrecv\r\n",
       {m, "a=msid:screen video"}},
      {"a receive-only line is not ours to name",
       m + "\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n",
       {m}},
      {"a refused line is left alone",
       "m=video 0 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\n",
       {"m=video 0 UDP/TLS/RTP/SAVPF 96"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sdp = std::string(kHead) + c.video + kData;
    std::vector<std::string> want = c.names;
    // The data channel section comes last and must not have gained a name.
    want.push_back("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    EXPECT_EQ(Names(WithLocalTrackIds(sdp, "screen", "video")), want);
  }
}

// Whole texts are compared here, not just Names, so even a changed line end would fail.
TEST(SdpMsidTest, TextWithNoLineToNameIsLeftAsItIs) {
  EXPECT_EQ(WithLocalTrackIds("not sdp", "screen", "video"), "not sdp");
  const std::string data_only = std::string(kHead) + kData;
  EXPECT_EQ(WithLocalTrackIds(data_only, "screen", "video"), data_only);
}

}  // namespace
}  // namespace deskhelp::rtcengine
