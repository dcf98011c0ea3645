// libFuzzer target for the readers of a peer's SDP: any text GStreamer's
// parser takes, then the codec choice, the extension ids, the msid reader
// and the codec preferences made from the choice.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/logging.h"
#include "rtc/playout_delay.h"
#include "rtc/sdp_codecs.h"

using namespace deskhelp;
using namespace deskhelp::rtcengine;

namespace {

bool HasMid(const GstSDPMessage* sdp, const std::string& mid) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const gchar* value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, m), "mid");
    if (value && mid == value) return true;
  }
  return false;
}

bool ReceivesVideo(const GstSDPMedia* media) {
  return g_strcmp0(gst_sdp_media_get_media(media), "video") == 0 &&
         gst_sdp_media_get_port(media) != 0 &&
         !gst_sdp_media_get_attribute_val(media, "sendonly") &&
         !gst_sdp_media_get_attribute_val(media, "inactive");
}

// The chosen codec is one the chosen line offers, on the first video line
// that receives.
void CheckChoice(const GstSDPMessage* sdp, int mline, const VideoCodec& codec) {
  if (mline < 0 || static_cast<guint>(mline) >= gst_sdp_message_medias_len(sdp)) __builtin_trap();
  for (int m = 0; m < mline; ++m) {
    if (ReceivesVideo(gst_sdp_message_get_media(sdp, m))) __builtin_trap();
  }
  const GstSDPMedia* media = gst_sdp_message_get_media(sdp, mline);
  if (!ReceivesVideo(media)) __builtin_trap();
  bool offered = false;
  for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f)
    offered = offered || std::atoi(gst_sdp_media_get_format(media, f)) == codec.payload_type;
  if (!offered) __builtin_trap();
  if (codec.playout_delay_id != ExtensionId(media, kPlayoutDelayUri)) __builtin_trap();
  GstCaps* caps = CodecPreferences(codec);
  if (!caps || gst_caps_get_size(caps) != 1) __builtin_trap();
  gst_caps_unref(caps);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetStderrThreshold(log::Severity::NONE);
  gst_init(nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the engine reads a description: text, up to a zero byte.
  const std::string text(reinterpret_cast<const char*>(data), size);
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK) {
    if (sdp) gst_sdp_message_free(sdp);
    return 0;
  }

  // One-byte extension ids only.
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    if (ExtensionId(gst_sdp_message_get_media(sdp, m), kPlayoutDelayUri) > 14) __builtin_trap();
  }

  int mline = -1;
  VideoCodec codec;
  if (ChooseVideoCodec(sdp, &mline, &codec)) CheckChoice(sdp, mline, codec);

  // Ids only for lines that have a mid, never an empty or "-" stream.
  for (const auto& [mid, ids] : RemoteTrackIds(sdp)) {
    if (!HasMid(sdp, mid) || ids.first.empty() || ids.first == "-") __builtin_trap();
    if (ids.first.find(' ') != std::string::npos) __builtin_trap();
  }

  // The fmtp reader on its own, over the raw text.
  (void)IsUsableH264(text);
  gst_sdp_message_free(sdp);
  return 0;
}
