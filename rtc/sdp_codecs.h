// What a peer's SDP says about video: the codec and line we send on, the
// header extension ids it gives, and the stream and track ids of its lines.
// Pure readers of a parsed message, on any thread.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <map>
#include <string>
#include <utility>

namespace deskhelp::rtcengine {

inline constexpr int kDefaultH264PayloadType = 96;

struct VideoCodec {
  enum Kind { kH264, kVp8 } kind = kH264;
  int payload_type = kDefaultH264PayloadType;
  // The id the offer gives the playout-delay header extension, 0 if none.
  guint playout_delay_id = 0;
};

// The id an m-line's "a=extmap:ID[/direction] URI" gives `uri`, or 0.
guint ExtensionId(const GstSDPMedia* media, const char* uri);

// H.264 as x264 makes it here: packetization mode 1 and a baseline profile
// (profile_idc 0x42), which every constrained-baseline decoder takes.
bool IsUsableH264(const std::string& fmtp);

// The first video m-line that wants to receive, and the first codec in its
// order that we can send.
bool ChooseVideoCodec(const GstSDPMessage* offer, int* mline, VideoCodec* codec);

// The caps a transceiver's codec-preferences take for `codec`; the caller
// owns them.
GstCaps* CodecPreferences(const VideoCodec& codec);

// By mid: the stream id and the track id ("" if none is given).
using TrackIds = std::map<std::string, std::pair<std::string, std::string>>;

// The stream and track ids the remote description gives its m-lines (from
// a=msid, or the msid of an a=ssrc line), by mid. Lines without one, or
// with "-" for the stream, are left out.
TrackIds RemoteTrackIds(const GstSDPMessage* sdp);

}  // namespace deskhelp::rtcengine
