// The SDP readers over offers that Chromium and Firefox made (in
// rtc/tests/offers), and edits of them, without an engine.
#include "rtc/sdp_codecs.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "rtc/playout_delay.h"

namespace deskhelp::rtcengine {
namespace {

// Chromium 156 and Firefox 153 offers of a supporter: a data channel and a
// receive-only video line ("receive"), the same with Chromium's H.264
// codecs put first ("h264_first"), and a camera-like track added instead
// ("send"). Firefox here has no H.264 (no OpenH264 plugin).
std::string Offer(const std::string& name) {
  // Binary mode hands over the bytes as stored, so the \r\n that several edits match on stays in
  // the text. A missing file gives an empty string and a recorded failure, not an early exit:
  // ASSERT cannot be used in a function that returns a value.
  std::ifstream file(std::string(RTC_OFFERS_DIR) + "/" + name + ".sdp", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

using SdpMessage = std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)>;

// The result owns the message, so a test that parses in a loop frees it at the end of each turn.
// unique_ptr does not call the deleter for a null pointer.
SdpMessage Parse(const std::string& text) {
  GstSDPMessage* message = nullptr;
  EXPECT_EQ(gst_sdp_message_new_from_text(text.c_str(), &message), GST_SDP_OK);
  return SdpMessage(message, &gst_sdp_message_free);
}

// `sdp` with every match of `pattern` replaced.
std::string Edit(const std::string& sdp, const std::string& pattern, const std::string& with) {
  // `with` is a format string, so $1 and $2 stand for the pattern's groups. A pattern that matches
  // nowhere gives the text back unchanged, so the patterns have to keep up with the recorded
  // offers, or a case runs on the unedited one.
  return std::regex_replace(sdp, std::regex(pattern), with);
}

// `sdp` whose video line offers only these payload types, in this order.
std::string WithVideoFormats(const std::string& sdp, const std::string& formats) {
  // Only the m= line changes: the a=rtpmap and a=fmtp lines of the dropped payload types stay in
  // the text. With "98 100 45", Chromium's VP8 entry 96 is still described further down but no
  // longer offered. The character class stops at the \r, so the line end survives.
  return Edit(sdp, "m=video 9 UDP/TLS/RTP/SAVPF [0-9 ]+", "m=video 9 UDP/TLS/RTP/SAVPF " + formats);
}

// One offer and the choice expected from it. When `chosen` is false, the last four fields are
// fillers that are not compared.
struct ChoiceCase {
  const char* what;
  std::string sdp;
  bool chosen;
  VideoCodec::Kind kind;
  int payload_type;
  // Counted from 0 over all m= lines, not just the video ones: with the data channel's line moved
  // to the front, 1 is expected.
  int mline;
  // 0 stands for an offer without the playout-delay extension.
  guint playout_delay_id;
};

// The order of payload types on the m= line decides, not a fixed liking for one codec: Chromium
// gives VP8 96 in one offer and H.264 102 in the other. Unusable entries are skipped, so "104 116
// 114 108" ends at 108. The line must also be one the browser receives on, and not rejected with
// port 0. The last case swaps the two media sections by writing group 2 before group 1; the lazy
// first group ends where m=application starts.
TEST(VideoCodecChoiceTest, TheFirstCodecWeCanSendOnTheFirstReceivingVideoLine) {
  const std::string chromium = Offer("chromium_receive");
  const std::string h264_first = Offer("chromium_h264_first");
  const std::string firefox = Offer("firefox_receive");
  const ChoiceCase cases[] = {
      {"Chromium: VP8 first", chromium, true, VideoCodec::kVp8, 96, 0, 5},
      {"Chromium: H.264 first", h264_first, true, VideoCodec::kH264, 102, 0, 5},
      {"Chromium with a track of its own", Offer("chromium_send"), true, VideoCodec::kVp8, 96, 0,
       5},
      {"Firefox: VP8 first, its extension id with a direction", firefox, true, VideoCodec::kVp8,
       120, 0, 6},
      {"Firefox with a track of its own", Offer("firefox_send"), true, VideoCodec::kVp8, 120, 0, 6},
      // Chromium's H.264 entries: 104 and 114 packetization mode 0, 116
      // main profile, 108 constrained baseline with mode 1.
      {"mode 0 and main profile are passed over", WithVideoFormats(h264_first, "104 116 114 108"),
       true, VideoCodec::kH264, 108, 0, 5},
      {"H.264 that x264 cannot make here", WithVideoFormats(h264_first, "104 114 116 39 41"), false,
       VideoCodec::kH264, 0, 0, 0},
      {"VP9 and AV1 only", WithVideoFormats(chromium, "98 100 45"), false, VideoCodec::kH264, 0, 0,
       0},
      {"no playout-delay extension",
       Edit(chromium, "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
            ""),
       true, VideoCodec::kVp8, 96, 0, 0},
      {"a video line that only sends", Edit(chromium, "a=recvonly", "a=sendonly"), false,
       VideoCodec::kH264, 0, 0, 0},
      {"an inactive video line", Edit(firefox, "a=recvonly", "a=inactive"), false,
       VideoCodec::kH264, 0, 0, 0},
      {"a rejected video line", Edit(chromium, "m=video 9", "m=video 0"), false, VideoCodec::kH264,
       0, 0, 0},
      // The data channel's line first: the video line is the second.
      {"video as the second line",
       Edit(Edit(chromium, "a=group:BUNDLE 0 1", "a=group:BUNDLE 1 0"),
            "(m=video[\\s\\S]*?)(m=application[\\s\\S]*$)", "$2$1"),
       true, VideoCodec::kVp8, 96, 1, 5},
  };
  for (const ChoiceCase& c : cases) {
    SdpMessage offer = Parse(c.sdp);
    // ASSERT, because the next step reads the message. It ends the whole test, so later cases do
    // not run after such a failure.
    ASSERT_TRUE(offer) << c.what;
    int mline = -1;
    VideoCodec codec;
    ASSERT_EQ(ChooseVideoCodec(offer.get(), &mline, &codec), c.chosen) << c.what;
    if (!c.chosen) continue;
    EXPECT_EQ(codec.kind, c.kind) << c.what;
    EXPECT_EQ(codec.payload_type, c.payload_type) << c.what;
    EXPECT_EQ(mline, c.mline) << c.what;
    EXPECT_EQ(codec.playout_delay_id, c.playout_delay_id) << c.what;
  }
}

TEST(VideoCodecChoiceTest, AnOfferWithoutVideoChoosesNothing) {
  const std::string audio_only =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
      "a=rtpmap:111 opus/48000/2\r\n";
  // The first text has a receiving line that is not video, the second has no media line at all.
  for (const std::string& sdp : {audio_only, std::string("v=0\r\n")}) {
    SdpMessage offer = Parse(sdp);
    int mline = -1;
    VideoCodec codec;
    EXPECT_FALSE(ChooseVideoCodec(offer.get(), &mline, &codec));
    // The starting -1 must still be there: a refusal may not leave an index behind, not even 0 for
    // the audio line.
    EXPECT_EQ(mline, -1);
  }
}

// The two parameters have opposite defaults: without packetization-mode the entry is refused,
// without profile-level-id it can pass. The first two hex digits name the profile, so 42 passes
// with either e0 or 00 after it, while 4d, 64 and f4 are refused. A profile value that is too
// short is refused, not treated as missing.
TEST(H264Test, OnlyPacketizationModeOneWithABaselineProfile) {
  const struct {
    const char* fmtp;
    bool usable;
  } cases[] = {
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", true},
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", true},
      {"profile-level-id=42E01F;packetization-mode=1", true},  // hex in either case
      {"packetization-mode=1", true},                          // no profile: constrained baseline
      {"level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", false},
      {"profile-level-id=42e01f", false},  // mode 0 by default
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f", false},
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f", false},
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f", false},
      {"packetization-mode=1;profile-level-id=4", false},  // cut short
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUsableH264(c.fmtp), c.usable) << c.fmtp;
}

// 0 can mean "no usable id" because valid one-byte ids run from 1 to 14: 14 is returned, 15 is
// not. 260 is a telling case, as it would turn into 4 if cut down to eight bits. Stray letters
// spoil an id, so x5 and 5x give 0, but a direction after a slash is allowed.
TEST(ExtensionIdTest, OneByteIdsOfTheExactUri) {
  const std::string chromium = Offer("chromium_receive");
  const struct {
    std::string sdp;
    const char* uri;
    guint id;
  } cases[] = {
      {chromium, kPlayoutDelayUri, 5},
      {chromium, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time", 2},
      {chromium, "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id", 11},
      {Offer("firefox_receive"), kPlayoutDelayUri, 6},  // "6/recvonly"
      {chromium, "urn:ietf:params:rtp-hdrext:absent", 0},
      {chromium, "http://www.webrtc.org/experiments/rtp-hdrext/playout", 0},  // a prefix
      // Two-byte ids and ids that are none.
      {Edit(chromium, "a=extmap:5 ", "a=extmap:15 "), kPlayoutDelayUri, 0},
      {Edit(chromium, "a=extmap:5 ", "a=extmap:0 "), kPlayoutDelayUri, 0},
      {Edit(chromium, "a=extmap:5 ", "a=extmap:260 "), kPlayoutDelayUri, 0},
      {Edit(chromium, "a=extmap:5 ", "a=extmap:x5 "), kPlayoutDelayUri, 0},
      {Edit(chromium, "a=extmap:5 ", "a=extmap:5x "), kPlayoutDelayUri, 0},
      {Edit(chromium, "a=extmap:5 ", "a=extmap:14 "), kPlayoutDelayUri, 14},
      // Attributes after the URI do not hide it.
      {Edit(chromium, "playout-delay\r\n", "playout-delay extra\r\n"), kPlayoutDelayUri, 5},
  };
  for (const auto& c : cases) {
    SdpMessage sdp = Parse(c.sdp);
    // Index 0 is the video section in both browsers' offers.
    EXPECT_EQ(ExtensionId(gst_sdp_message_get_media(sdp.get(), 0), c.uri), c.id) << c.uri;
  }
}

// Ids are filed under the mid of their media section, so a section without a=mid yields nothing.
// a=msid is not the only source: with those lines cut out, the a=ssrc lines give the same pair. A
// lone stream name gives an empty track id, but "-" in the stream's place leaves no entry.
TEST(RemoteTrackIdsTest, StreamAndTrackIdsByMid) {
  const std::string chromium = Offer("chromium_send");
  // Both ids are those in the recorded chromium_send offer; recording it anew means replacing them
  // here.
  const std::string stream = "078b482e-7264-421d-9fc9-ebaa9c573718";
  const std::string track = "11889dd0-1647-452e-bfda-283035fbe07c";
  const struct {
    const char* what;
    std::string sdp;
    TrackIds ids;
  } cases[] = {
      {"Chromium's a=msid", chromium, {{"0", {stream, track}}}},
      {"Firefox's a=msid",
       Offer("firefox_send"),
       {{"0",
         {"{d8523607-a5d1-44be-bb6a-38bc5a9d79f7}", "{53ed0347-9a3c-4834-99f1-788a74cc3488}"}}}},
      {"no track, no ids", Offer("chromium_receive"), {}},
      {"from a=ssrc without a=msid",
       Edit(chromium, "a=msid:[^\r]*\r\n", ""),
       {{"0", {stream, track}}}},
      {"a stream without a track id",
       Edit(chromium, "a=msid:[^\r]*", "a=msid:screen"),
       {{"0", {"screen", ""}}}},
      {"a track without a stream", Edit(chromium, "a=msid:[^\r]*", "a=msid:- label"), {}},
      {"a line without mid", Edit(chromium, "a=mid:0\r\n", ""), {}},
  };
  for (const auto& c : cases) {
    SdpMessage sdp = Parse(c.sdp);
    // Compares the whole result, so an entry too many fails just as a missing one does.
    EXPECT_EQ(RemoteTrackIds(sdp.get()), c.ids) << c.what;
  }
}

// The payload number is the one from the offer, 102 or 120. Only the H.264 caps carry
// packetization-mode, and the extension id becomes part of a field name: 5 gives extmap-5, while 0
// leaves the field out.
TEST(CodecPreferencesTest, CapsNameTheCodecAndTheOffersPlayoutDelayId) {
  // Caps need an initialised GStreamer, which the tests above do not set up as they only read SDP.
  gst_init(nullptr, nullptr);
  const struct {
    VideoCodec codec;
    const char* caps;
  } cases[] = {
      {{VideoCodec::kH264, 102, 5},
       "application/x-rtp, media=(string)video, encoding-name=(string)H264, "
       "clock-rate=(int)90000, payload=(int)102, packetization-mode=(string)1, "
       "rtcp-fb-nack-pli=(boolean)true, rtcp-fb-ccm-fir=(boolean)true, "
       "extmap-5=(string)http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"},
      {{VideoCodec::kVp8, 120, 0},
       "application/x-rtp, media=(string)video, encoding-name=(string)VP8, "
       "clock-rate=(int)90000, payload=(int)120, rtcp-fb-nack-pli=(boolean)true, "
       "rtcp-fb-ccm-fir=(boolean)true"},
  };
  for (const auto& c : cases) {
    GstCaps* caps = CodecPreferences(c.codec);
    gchar* text = gst_caps_to_string(caps);
    // Compared as text, so the order of the fields counts and an extra field fails.
    EXPECT_EQ(std::string(text), c.caps);
    g_free(text);
    gst_caps_unref(caps);
  }
}

}  // namespace
}  // namespace deskhelp::rtcengine
