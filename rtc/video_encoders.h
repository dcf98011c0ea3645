// The encoder elements of a session's video branch, set up as a session
// uses them. Also what the encoder benchmark measures alone.
#pragma once

#include <gst/gst.h>

namespace deskhelp::rtcengine {

enum class VideoEncoderKind { kH264, kVp8 };

// A key frame at least this often (50 s at 60 a second), as a last resort:
// a receiver that loses pictures asks for one and gets it with the next
// picture, so a periodic one only costs. Every 300 pictures, as before,
// they were over half the bytes of a still 1080p page in H.264 and a third
// in VP8, and VP8 spent 10 % more CPU on it (the whole picture is refined
// for 30 pictures after a key frame).
inline constexpr int kMaxPicturesBetweenKeyFrames = 3000;

// A new floating element with the session's settings; null when GStreamer
// lacks it. The VP8 one is the screen encoder (screen_vp8_encoder.h), which
// this registers. gst_init must have run.
GstElement* MakeVideoEncoder(VideoEncoderKind kind);

// The GStreamer factory MakeVideoEncoder makes that element from, for
// error messages.
const char* VideoEncoderFactoryName(VideoEncoderKind kind);

// The caps a session's branch asks of that encoder's output.
const char* EncodedCaps(VideoEncoderKind kind);

}  // namespace deskhelp::rtcengine
