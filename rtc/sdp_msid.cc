/*
 * Rewrites an SDP text so that its sending video lines carry the caller's stream and track ids.
 * The text is parsed into a message, each video line in use that sends is edited in place, and the
 * message is written out again. If parsing fails or no line qualifies, the caller gets its own
 * text back unchanged.
 */
#include "rtc/sdp_msid.h"

#include <gst/sdp/sdp.h>

#include <vector>

namespace deskhelp::rtcengine {
namespace {

bool Sends(const GstSDPMedia* media) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attribute->key, "sendonly") == 0 || g_strcmp0(attribute->key, "sendrecv") == 0)
      return true;
  }
  return false;
}

// Leaves the line with exactly one a=msid, added after the loop so that the loop does not remove
// it. An ssrc value "7 msid:a b" becomes "7 msid:" and the new ids; ssrc lines without an msid,
// such as a cname, stay as they are.
void NameTrack(GstSDPMedia* media, const std::string& msid) {
  // Backwards, so that removing keeps the indices still to come.
  for (guint i = gst_sdp_media_attributes_len(media); i-- > 0;) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attribute->key, "msid") == 0) {
      gst_sdp_media_remove_attribute(media, i);
    } else if (g_strcmp0(attribute->key, "ssrc") == 0 && attribute->value) {
      const std::string value = attribute->value;
      const size_t at = value.find(" msid:");
      if (at == std::string::npos) continue;
      GstSDPAttribute renamed;
      gst_sdp_attribute_set(&renamed, "ssrc", (value.substr(0, at) + " msid:" + msid).c_str());
      gst_sdp_media_replace_attribute(media, i, &renamed);
    }
  }
  gst_sdp_media_add_attribute(media, "msid", msid.c_str());
}

}  // namespace

std::string WithLocalTrackIds(const std::string& sdp, const std::string& stream_id,
                              const std::string& track_id) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) {
    // The message is made before the text is read: a failed read leaves it.
    if (message) gst_sdp_message_free(message);
    return sdp;
  }
  const std::string msid = stream_id + " " + track_id;
  bool named = false;
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    // The getter returns a pointer into the message, so edits made through it show up in the text
    // written below.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    if (gst_sdp_media_get_port(media) == 0 || !Sends(media)) continue;
    NameTrack(media, msid);
    named = true;
  }
  if (!named) {
    gst_sdp_message_free(message);
    return sdp;
  }
  gchar* text = gst_sdp_message_as_text(message);
  // The text is copied before it is freed; if none could be made, the input is returned.
  std::string result = text ? text : sdp;
  g_free(text);
  gst_sdp_message_free(message);
  return result;
}

}  // namespace deskhelp::rtcengine
