// Whether the peer is still there, judged on the host's own side. A peer
// that receives our video keeps sending: RTCP reports about it, and
// Chromium its congestion feedback many times a second. A peer that has
// sent and then falls silent for long has gone (its browser was killed,
// frozen or cut off), even while its signaling connection stays up; the
// signaling server would notice minutes later, if at all.
//
// What is counted is every packet the ICE transport hands on (DTLS, SRTP,
// SRTCP, SCTP; ICE's own checks stay inside the ICE library). Only a peer
// that receives our video is judged (a data-only peer may be idle), and
// only from its first packet on. Peers differ in how often they report
// (Chromium about every second, GStreamer every 2.5 to 7.5 s): the silence
// allowed is three times the longest gap seen while the peer was heard
// from, at least kSilenceLimit (kUnlearnedLimit while little was seen).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

typedef struct _GstElement GstElement;
typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace deskhelp::rtcengine {

// The verdict from what arrived, check by check; pure, for tests.
class SilenceJudge {
 public:
  using Clock = std::chrono::steady_clock;
  // The least silence that ends a session once the peer's rhythm is known
  // (a few gaps seen, or some time heard from), the least before, and the
  // most that is needed.
  static constexpr std::chrono::milliseconds kSilenceLimit{6000};
  static constexpr std::chrono::milliseconds kUnlearnedLimit{10000};
  static constexpr std::chrono::milliseconds kLongestLimit{30000};
  static constexpr int kLearnedGaps = 4;
  static constexpr std::chrono::milliseconds kLearning{10000};
  // How often the silence is looked at. A check that comes late (the host
  // itself was starved, and may not have read what arrived) counts for at
  // most two periods, so the host does not take its own stall for the
  // peer's silence.
  static constexpr std::chrono::milliseconds kCheckPeriod{500};

  // From now on the peer is expected to keep sending.
  void Arm(Clock::time_point now);
  // One check: `received` is the count of packets so far. True when the
  // peer has gone.
  bool Check(uint64_t received, Clock::time_point now);
  // The silence that ends the session, from what was seen until `now`.
  Clock::duration Allowed(Clock::time_point now) const;
  Clock::duration silent_for() const { return silent_for_; }

 private:
  bool armed_ = false;
  bool heard_ = false;  // a packet since Arm
  uint64_t seen_ = 0;
  Clock::time_point last_check_;
  Clock::time_point first_heard_;
  Clock::duration silent_for_{};
  Clock::duration longest_gap_{};
  int gaps_ = 0;
};

class PeerLiveness {
 public:
  // Counts what `webrtc`'s transports receive, and judges on the thread of
  // `context` (network thread); `on_silent` runs once there when the peer
  // has gone. Null when `webrtc` is no bin.
  static std::unique_ptr<PeerLiveness> Watch(GstElement* webrtc, GMainContext* context,
                                             std::function<void()> on_silent);
  // Network thread.
  ~PeerLiveness();
  PeerLiveness(const PeerLiveness&) = delete;
  PeerLiveness& operator=(const PeerLiveness&) = delete;

  // Network thread: the peer receives our video from now on.
  void ExpectTraffic();

  // Shared with the probes, which may run while this object goes.
  struct Packets {
    std::atomic<uint64_t> count{0};
  };

  // One check, from the timer (network thread). True while the watch goes on.
  bool Check();

 private:
  PeerLiveness(GstElement* webrtc, std::function<void()> on_silent);

  GstElement* const webrtc_;
  const std::function<void()> on_silent_;
  std::shared_ptr<Packets> packets_ = std::make_shared<Packets>();
  unsigned long handler_ = 0;
  GSource* timer_ = nullptr;
  SilenceJudge judge_;  // network thread
};

}  // namespace deskhelp::rtcengine
