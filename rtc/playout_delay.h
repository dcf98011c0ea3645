// The RTP header extension that tells the receiver how long it may hold a
// frame before showing it. Remote support wants every frame shown as soon as
// it is decoded: a receiver left to itself smooths playout with a jitter
// buffer that adds 40-100 ms to every mouse movement the supporter watches.
#pragma once

#include <gst/rtp/gstrtphdrext.h>

namespace deskhelp::rtcengine {

inline constexpr char kPlayoutDelayUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Registers the extension with GStreamer, once, so payloaders negotiating
// its URI find it. Returns false if GStreamer refused it.
bool RegisterPlayoutDelayExtension();

// The extension's three bytes for a minimum and a maximum in milliseconds:
// two 12-bit counts of 10 ms, clamped to what they can hold.
void WritePlayoutDelay(int min_ms, int max_ms, guint8 out[3]);

}  // namespace deskhelp::rtcengine
