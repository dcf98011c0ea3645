// The encoder elements of a session's video branch, set up as a session
// uses them. Also what the encoder benchmark measures alone.
#pragma once

#include <gst/gst.h>

namespace deskhelp::rtcengine {

enum class VideoEncoderKind { kH264, kVp8 };

// A new floating element with the session's settings; null when GStreamer
// lacks it. The VP8 one is the screen encoder (screen_vp8_encoder.h), which
// this registers. gst_init must have run.
GstElement* MakeVideoEncoder(VideoEncoderKind kind);

// The caps a session's branch asks of that encoder's output.
const char* EncodedCaps(VideoEncoderKind kind);

}  // namespace deskhelp::rtcengine
