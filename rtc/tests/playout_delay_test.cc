// The playout-delay RTP header extension: its bytes, and a payloader that
// writes it into every packet once its URI is negotiated.
#include "rtc/playout_delay.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>

namespace deskhelp::rtcengine {
namespace {

// ---- the playout-delay header extension ------------------------------------------

TEST(PlayoutDelayTest, WritesTwelveBitCountsOfTenMilliseconds) {
  const struct Case {
    int min_ms, max_ms;
    std::array<guint8, 3> bytes;
  } cases[] = {
      {0, 0, {0x00, 0x00, 0x00}},      {100, 200, {0x00, 0xa0, 0x14}},
      {10, 40950, {0x00, 0x1f, 0xff}}, {99999, 99999, {0xff, 0xff, 0xff}},  // clamped
      {-10, 5, {0x00, 0x00, 0x00}},  // clamped; under 10 ms counts as 0
  };
  for (const Case& c : cases) {
    std::array<guint8, 3> out{0xee, 0xee, 0xee};
    WritePlayoutDelay(c.min_ms, c.max_ms, out.data());
    EXPECT_EQ(out, c.bytes) << c.min_ms << " " << c.max_ms;
  }
}

// A payloader whose downstream caps name the extension's URI finds it by
// itself (as behind webrtcbin) and writes a zero delay into every packet
// under the negotiated id. The packets are read on the streaming thread,
// in a probe, so that only counts cross to the test's thread.
TEST(PlayoutDelayTest, PayloaderNegotiatingTheUriWritesItIntoEveryPacket) {
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(RegisterPlayoutDelayExtension());
  struct Counts {
    std::mutex mutex;
    int packets = 0;
    int with_delay = 0;
  };
  for (const char* payloader : {"rtpvp8pay", "rtph264pay"}) {
    SCOPED_TRACE(payloader);
    const std::string encoder = std::string(payloader) == "rtpvp8pay"
                                    ? "vp8enc deadline=1"
                                    : "x264enc tune=zerolatency speed-preset=ultrafast";
    const std::string description =
        "videotestsrc num-buffers=3 pattern=snow ! video/x-raw,width=320,height=240 ! " + encoder +
        " ! " + payloader + " mtu=400 ! application/x-rtp,extmap-9=(string)" + kPlayoutDelayUri +
        " ! fakesink name=out";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    ASSERT_TRUE(pipeline) << (error ? error->message : "");
    Counts counts;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* counts = static_cast<Counts*>(data);
          GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
          if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp))
            return GST_PAD_PROBE_OK;
          gpointer bytes = nullptr;
          guint size = 0;
          const bool zero =
              gst_rtp_buffer_get_extension_onebyte_header(&rtp, 9, 0, &bytes, &size) && size == 3 &&
              static_cast<const guint8*>(bytes)[0] == 0 &&
              static_cast<const guint8*>(bytes)[1] == 0 &&
              static_cast<const guint8*>(bytes)[2] == 0;
          gst_rtp_buffer_unmap(&rtp);
          std::lock_guard lock(counts->mutex);
          ++counts->packets;
          if (zero) ++counts->with_delay;
          return GST_PAD_PROBE_OK;
        },
        &counts, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS);
    if (end) gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    std::lock_guard lock(counts.mutex);
    EXPECT_GT(counts.packets, 3);  // pictures of several packets each
    EXPECT_EQ(counts.with_delay, counts.packets);
  }
}

}  // namespace
}  // namespace deskhelp::rtcengine
