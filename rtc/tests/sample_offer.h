// A browser's offer of one video m-line (VP8, H.264) and a data channel,
// for the engine's tests.
#pragma once

namespace deskhelp::rtcengine {

// The browser only receives video (recvonly), so an engine answering this offer is the sending
// side. Edits must keep the repeated values in step: mids 0 and 1 match the BUNDLE group, both
// sections carry the same ICE credentials and fingerprint because they share one transport, and
// payload type 102 ties the m=video line to its rtpmap and fmtp. Each fingerprint spans three
// adjacent literals that join into one SDP line, so only the last ends in \r\n.
inline constexpr char kOffer[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "3B:7C:63:9A:11:52:0E:8D:62:29:5C:61:91:7F:23:9A:7E:A3:1C:BE:0D:40:FE:3B:22:A5:B1:57:6C:BF:8E:"
    "44\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=rtcp-mux\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=candidate:1 1 udp 2122194687 127.0.0.1 54705 typ host generation 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "3B:7C:63:9A:11:52:0E:8D:62:29:5C:61:91:7F:23:9A:7E:A3:1C:BE:0D:40:FE:3B:22:A5:B1:57:6C:BF:8E:"
    "44\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n";

}  // namespace deskhelp::rtcengine
