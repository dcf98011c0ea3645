/*
 * Implements an RTP header extension as a GStreamer element that asks for a zero minimum and
 * maximum delay on outgoing packets. Registration makes the type known to GStreamer, and the URI
 * set in class_init is what it is looked up by. The base class then asks MaxSize how much room to
 * reserve and calls Write to fill it. The element keeps no state of its own.
 */
#include "rtc/playout_delay.h"

#include <algorithm>
#include <mutex>

namespace deskhelp::rtcengine {
namespace {

constexpr gsize kSize = 3;

struct PlayoutDelay {
  GstRTPHeaderExtension parent;
};
struct PlayoutDelayClass {
  GstRTPHeaderExtensionClass parent_class;
};

G_DEFINE_TYPE(PlayoutDelay, deskhelp_playout_delay, GST_TYPE_RTP_HEADER_EXTENSION)

GstRTPHeaderExtensionFlags SupportedFlags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize MaxSize(GstRTPHeaderExtension*, const GstBuffer*) { return kSize; }

// Every packet carries it: the receiver reads it from whichever packet of a
// frame it gets first, and a lost first packet must not cost the setting.
gssize Write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
             guint8* data, gsize size) {
  // WritePlayoutDelay stores three bytes without knowing the room left, so the size must be
  // checked first; a negative result reports failure.
  if (size < kSize) return -1;
  WritePlayoutDelay(0, 0, data);
  return kSize;
}

// Nothing to take from a received one: this host only sends it.
gboolean Read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize size,
              GstBuffer*) {
  return size >= kSize;
}

void deskhelp_playout_delay_class_init(PlayoutDelayClass* klass) {
  auto* ext_class = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext_class->get_supported_flags = SupportedFlags;
  ext_class->get_max_size = MaxSize;
  ext_class->write = Write;
  ext_class->read = Read;
  gst_element_class_set_static_metadata(
      GST_ELEMENT_CLASS(klass), "Playout delay", GST_RTP_HDREXT_ELEMENT_CLASS,
      "Asks the receiver to show frames without delay", "deskhelp");
  gst_rtp_header_extension_class_set_uri(ext_class, kPlayoutDelayUri);
}

void deskhelp_playout_delay_init(PlayoutDelay*) {}

}  // namespace

bool RegisterPlayoutDelayExtension() {
  static std::once_flag once;
  static bool registered = false;
  // Concurrent first callers wait here until registration has ended, so the flag is read only once
  // it is settled. A refusal is remembered, not retried.
  std::call_once(once, [] {
    registered = gst_element_register(nullptr, "deskhelpplayoutdelay", GST_RANK_MARGINAL,
                                      deskhelp_playout_delay_get_type());
  });
  return registered;
}

void WritePlayoutDelay(int min_ms, int max_ms, guint8 out[3]) {
  // Division drops the remainder, so 15 ms becomes one unit. Negative times become 0, and the top
  // is 4095 units, or 40950 ms.
  const int min_units = std::clamp(min_ms / 10, 0, 0xfff);
  const int max_units = std::clamp(max_ms / 10, 0, 0xfff);
  out[0] = static_cast<guint8>(min_units >> 4);
  // The two counts share this byte. For 100 and 400 ms the counts are 0x00a and 0x028, giving the
  // bytes 00 a0 28.
  out[1] = static_cast<guint8>(((min_units & 0xf) << 4) | (max_units >> 8));
  out[2] = static_cast<guint8>(max_units & 0xff);
}

}  // namespace deskhelp::rtcengine
