// Where a picture's time goes between the push and the socket, for
// FrameStats.
#pragma once

#include <gst/gst.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace deskhelp::rtcengine {

// Pad probes on the encoder and the payloader that time the stages after
// the push for FrameStats: the wait in appsrc and the queue, the encoder,
// and the payloader with what it sends on (SRTP, the socket), which runs on
// the same streaming thread. Pictures are matched by their push time through
// the encoder and by their timestamp through the payloader.
class EncoderTimings {
 public:
  static void Attach(GstElement* encoder, GstElement* payloader, GstCaps* push_time_caps);

 private:
  using Handler = void (EncoderTimings::*)(GstBuffer*, int64_t now);
  struct Probe {
    std::shared_ptr<EncoderTimings> timings;
    Handler handler;
  };

  // The latest pictures, by a key of their own (push time or timestamp),
  // and when they passed a pad.
  struct Ring {
    std::array<std::pair<uint64_t, int64_t>, 16> entries{};
    size_t next = 0;
    void Put(uint64_t key, int64_t now) { entries[next++ % entries.size()] = {key, now}; }
    int64_t Find(uint64_t key) const {
      if (key == 0 || key == GST_CLOCK_TIME_NONE) return 0;
      for (const auto& [k, time] : entries) {
        if (k == key) return time;
      }
      return 0;
    }
  };

  static void AddProbe(GstElement* element, const char* pad_name,
                       const std::shared_ptr<EncoderTimings>& timings, Handler handler);

  // The encoder keeps the push-time meta on its output (it copies untagged
  // metas), which tells each picture apart; its output timestamps may be
  // shifted from the input's (x264enc's minimum timestamp).
  int64_t PushTime(GstBuffer* buffer) const;

  void OnEncoderIn(GstBuffer* buffer, int64_t now);
  void OnEncoderOut(GstBuffer* buffer, int64_t now);
  // A picture's payload time ends at its last packet, known once the next
  // picture's first packet comes.
  void OnPacket(GstBuffer* buffer, int64_t now);

  GstCaps* push_time_caps_ = nullptr;
  std::mutex mutex_;
  Ring encoder_in_;
  Ring encoder_out_;
  GstClockTime packet_pts_ = GST_CLOCK_TIME_NONE;
  int64_t last_packet_ns_ = 0;
};

}  // namespace deskhelp::rtcengine
