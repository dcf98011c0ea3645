// Frames of a video source into the send branch's appsrc.
#pragma once

#include <gst/gst.h>

#include <memory>

#include "rtc/peer_connection_interface.h"

namespace deskhelp::rtcengine {

// The size pictures are sent at: odd sizes are rounded up (see FrameFeeder).
inline int SentSize(int size) { return (size + 1) & ~1; }

// Pushes a video source's frames into the branch's appsrc, on the capture
// thread. Pictures of an even size are handed over without a copy (their
// buffers have GStreamer's I420 layout); odd sizes are copied into an
// even-sized picture with the last column and row repeated, which the H.264
// encoder needs.
class FrameFeeder : public VideoSinkInterface {
 public:
  // `framerate` is the caps' nominal rate, 0 for a variable one.
  // `repeat`: send the last picture again while the screen is still
  // (see Repeater).
  FrameFeeder(GstElement* appsrc, int framerate, bool repeat);
  ~FrameFeeder() override;

  // States the caps for pictures of this size (sent at an even size, see
  // above) when they change. Called once before the feeder is added as a
  // sink, with the source's size hint: the caps go down the branch at once,
  // and the encoder sets itself up (libvpx takes about 200 ms at 1080p)
  // while the first frame is still being grabbed.
  void SetSize(int w, int h);

  void OnFrame(const VideoFrame& frame) override;

  // The caps of the reference timestamp meta that carries a buffer's push
  // time (see EncoderTimings).
  static GstCaps* PushTimeCaps();

 private:
  class Repeater;

  GstElement* appsrc_;
  const int framerate_;
  int width_ = 0;
  int height_ = 0;
  const std::shared_ptr<Repeater> repeater_;
};

}  // namespace deskhelp::rtcengine
