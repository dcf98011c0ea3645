// Reading a peer's SDP offer for the video we send, and the codec
// preferences that make webrtcbin's answer match it.
#include "rtc/sdp_codecs.h"

#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "rtc/playout_delay.h"

namespace deskhelp::rtcengine {
namespace {

// For pt "96", the value "96 packetization-mode=1" gives "packetization-mode=1". The space added
// to pt makes the match exact, so "9" does not take the line of "96". With no such line the result
// is empty, which IsUsableH264 refuses.
std::string FormatParameters(const GstSDPMedia* media, const std::string& pt) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attr->key, "fmtp") != 0 || !attr->value) continue;
    const std::string value = attr->value;
    if (value.rfind(pt + " ", 0) == 0) return value.substr(pt.size() + 1);
  }
  return "";
}

// Takes the name from the payload type's rtpmap: "96 h264/90000" gives "H264". Encoding names are
// case-insensitive, so upper case lets ChooseVideoCodec compare them with ==. Without an rtpmap
// the result is "", which matches no codec there.
std::string EncodingName(const GstSDPMedia* media, const std::string& pt) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attr->key, "rtpmap") != 0 || !attr->value) continue;
    const std::string value = attr->value;
    if (value.rfind(pt + " ", 0) != 0) continue;
    std::string name = value.substr(pt.size() + 1);
    name = name.substr(0, name.find('/'));
    for (char& c : name) c = static_cast<char>(g_ascii_toupper(c));
    return name;
  }
  return "";
}

}  // namespace

// The URI is what lies between the first space and the next, so extension attributes after it are
// ignored. A matching line whose id is out of range does not end the search; a later one may still
// give the id.
guint ExtensionId(const GstSDPMedia* media, const char* uri) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attr->key, "extmap") != 0 || !attr->value) continue;
    const std::string value = attr->value;
    const size_t space = value.find(' ');
    if (space == std::string::npos) continue;
    std::string rest = value.substr(space + 1);
    rest = rest.substr(0, rest.find(' '));
    if (rest != uri) continue;
    char* end = nullptr;
    // Parsing stops at the first character that is not a digit: "5/recvonly" gives 5 with end on
    // the slash. If end has not moved, there was no number.
    const unsigned long id = std::strtoul(value.c_str(), &end, 10);
    // One-byte ids run 1-14; a two-byte id would need the mixed header
    // form, which not every receiver takes.
    if (end != value.c_str() && (*end == ' ' || *end == '/') && id >= 1 && id <= 14)
      return static_cast<guint>(id);
  }
  return 0;
}

bool IsUsableH264(const std::string& fmtp) {
  // An fmtp without this parameter means mode 0, so it is refused just as an explicit 0 is.
  if (fmtp.find("packetization-mode=1") == std::string::npos) return false;
  const size_t at = fmtp.find("profile-level-id=");
  if (at == std::string::npos) return true;  // the default is constrained baseline
  // Two hex digits, the profile, are compared: "42e01f" passes and "64001f" does not. The
  // constraint bits and level after them play no part.
  return g_ascii_strncasecmp(fmtp.c_str() + at + std::strlen("profile-level-id="), "42", 2) == 0;
}

// The outputs are written only when this returns true. mline counts m-lines of every kind, so a
// video line after one audio line gives 1.
bool ChooseVideoCodec(const GstSDPMessage* offer, int* mline, VideoCodec* codec) {
  for (guint m = 0; m < gst_sdp_message_medias_len(offer); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(offer, m);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    if (gst_sdp_media_get_port(media) == 0) continue;
    // Directions are the offerer's: on a sendonly line the peer would not receive. A line with no
    // direction passes, as SDP's default is sendrecv.
    if (gst_sdp_media_get_attribute_val(media, "sendonly") ||
        gst_sdp_media_get_attribute_val(media, "inactive")) {
      continue;
    }
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const std::string pt = gst_sdp_media_get_format(media, f);
      const std::string name = EncodingName(media, pt);
      if (name == "VP8") {
        codec->kind = VideoCodec::kVp8;
      } else if (name == "H264" && IsUsableH264(FormatParameters(media, pt))) {
        codec->kind = VideoCodec::kH264;
      } else {
        continue;
      }
      codec->payload_type = std::atoi(pt.c_str());
      codec->playout_delay_id = ExtensionId(media, kPlayoutDelayUri);
      *mline = static_cast<int>(m);
      return true;
    }
    DH_LOG(WARNING) << "The offer's video line has no codec we can send";
    return false;
  }
  return false;
}

GstCaps* CodecPreferences(const VideoCodec& codec) {
  // No profile-level-id here: the offer's value (often level 3.1) would
  // reach the encoder's caps and keep it from encoding 1080p.
  GstCaps* caps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
      codec.kind == VideoCodec::kH264 ? "H264" : "VP8", "clock-rate", G_TYPE_INT, 90000, "payload",
      G_TYPE_INT, codec.payload_type, nullptr);
  GstStructure* s = gst_caps_get_structure(caps, 0);
  if (codec.kind == VideoCodec::kH264)
    gst_structure_set(s, "packetization-mode", G_TYPE_STRING, "1", nullptr);
  // With these the receiver can ask for a key frame, by PLI or FIR, when it cannot decode what it
  // has.
  gst_structure_set(s, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN,
                    TRUE, nullptr);
  // The answer accepts the offer's playout-delay extension, and the
  // payloader, seeing it in its caps, writes it into every packet.
  if (codec.playout_delay_id) {
    const std::string field = "extmap-" + std::to_string(codec.playout_delay_id);
    gst_structure_set(s, field.c_str(), G_TYPE_STRING, kPlayoutDelayUri, nullptr);
  }
  return caps;
}

TrackIds RemoteTrackIds(const GstSDPMessage* sdp) {
  TrackIds ids;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
    if (!mid) continue;
    std::string msid;
    if (const gchar* value = gst_sdp_media_get_attribute_val(media, "msid")) msid = value;
    // The ssrc lines are read only if a=msid gave nothing, and only until one yields an msid.
    for (guint i = 0; msid.empty() && i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
      if (g_strcmp0(attr->key, "ssrc") != 0 || !attr->value) continue;
      const std::string value = attr->value;
      const size_t at = value.find(" msid:");
      if (at != std::string::npos) msid = value.substr(at + std::strlen(" msid:"));
    }
    // "s1 t1" gives stream "s1" and track "t1". With no space, find returns npos, so substr takes
    // the whole text as the stream and the track stays "".
    const size_t space = msid.find(' ');
    const std::string stream = msid.substr(0, space);
    if (stream.empty() || stream == "-") continue;
    ids[mid] = {stream, space == std::string::npos ? "" : msid.substr(space + 1)};
  }
  return ids;
}

}  // namespace deskhelp::rtcengine
