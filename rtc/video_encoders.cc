#include "rtc/video_encoders.h"

#include <sched.h>

#include <algorithm>

#include "rtc/screen_vp8_encoder.h"

namespace deskhelp::rtcengine {

namespace {

// x264 left to itself runs a thread a core, each coding a slice of every
// picture: at 1080p on 15 cores that took 2.2 times the CPU of two threads
// (0.86 against 0.40 cores for a moving screen, 0.75 against 0.30 for a
// small moving object) and was slower a picture (4.9 against 2.8 ms), with
// a slice edge for each thread. Two threads take a third off a picture's
// time against one for about 5 % more CPU, and more gain little. On two
// cores this is x264's own choice.
unsigned X264Threads() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<unsigned>(std::clamp(CPU_COUNT(&cpus), 1, 2));
}

}  // namespace

GstElement* MakeVideoEncoder(VideoEncoderKind kind) {
  if (kind == VideoEncoderKind::kVp8) {
    // Encodes only the blocks of the screen that changed (see its file).
    if (!RegisterScreenVp8Encoder()) return nullptr;
    return gst_element_factory_make(VideoEncoderFactoryName(kind), nullptr);
  }
  GstElement* encoder = gst_element_factory_make(VideoEncoderFactoryName(kind), nullptr);
  if (!encoder) return nullptr;
  gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
  gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
  g_object_set(encoder, "bitrate", 4000, "key-int-max", kMaxPicturesBetweenKeyFrames, "threads",
               X264Threads(), nullptr);
  return encoder;
}

const char* VideoEncoderFactoryName(VideoEncoderKind kind) {
  return kind == VideoEncoderKind::kH264 ? "x264enc" : kScreenVp8Encoder;
}

const char* EncodedCaps(VideoEncoderKind kind) {
  // Annex B, where x264 puts SPS and PPS in front of every IDR picture.
  return kind == VideoEncoderKind::kH264
             ? "video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au"
             : "video/x-vp8";
}

}  // namespace deskhelp::rtcengine
