/*
 * Tells a live peer from a vanished one by whether packets keep leaving webrtcbin's nicesrc
 * elements. Pad probes on streaming threads bump one shared atomic counter, while a GLib timer on
 * the given context samples it and passes the value, with the time, to SilenceJudge. The judge
 * keeps all the timing state and takes no lock, so ExpectTraffic and the timer must share a
 * thread. The signal handler and the probes own references to the counter, not to PeerLiveness,
 * and can therefore outlive it.
 */
#include "rtc/peer_liveness.h"

#include <gst/gst.h>

#include <algorithm>
#include <string>

#include "base/logging.h"
#include "rtc/handover.h"

namespace deskhelp::rtcengine {
namespace {

using Clock = std::chrono::steady_clock;
using PacketsPtr = std::shared_ptr<PeerLiveness::Packets>;

bool IsNiceSource(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory && g_strcmp0(gst_plugin_feature_get_name(factory), "nicesrc") == 0;
}

// Counts what the ICE transport hands on from the peer: every packet but
// ICE's own checks (DTLS, SRTP and SRTCP, SCTP). Runs on the source's
// streaming thread: only counts.
GstPadProbeReturn OnReceived(GstPad*, GstPadProbeInfo*, gpointer data) {
  TakeOver(data);
  (*static_cast<PacketsPtr*>(data))->count.fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

void WatchSource(GstElement* element, const PacketsPtr& packets) {
  if (!IsNiceSource(element)) return;
  GstPad* pad = gst_element_get_static_pad(element, "src");
  if (!pad) return;
  auto* data = new PacketsPtr(packets);
  HandOver(data);
  // A buffer list adds one however many packets it holds, which is enough because the judge only
  // asks whether the count moved.
  gst_pad_add_probe(pad,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    &OnReceived, data, [](gpointer data) {
                      TakeOver(data);
                      delete static_cast<PacketsPtr*>(data);
                    });
  gst_object_unref(pad);
}

// webrtcbin makes a transport's elements as a description asks for them,
// on whichever thread applies it.
void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  TakeOver(data);
  WatchSource(element, *static_cast<PacketsPtr*>(data));
}

gboolean OnCheck(gpointer data) {
  return static_cast<PeerLiveness*>(data)->Check() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

std::unique_ptr<PeerLiveness> PeerLiveness::Watch(GstElement* webrtc, GMainContext* context,
                                                  std::function<void()> on_silent) {
  if (!GST_IS_BIN(webrtc)) return nullptr;
  std::unique_ptr<PeerLiveness> self(new PeerLiveness(webrtc, std::move(on_silent)));
  auto* data = new PacketsPtr(self->packets_);
  HandOver(data);
  // Connected before the walk below, so an element added in between still reaches the handler. One
  // found by both gets two probes, which merely makes the count rise faster.
  self->handler_ = g_signal_connect_data(
      webrtc, "deep-element-added", G_CALLBACK(&OnDeepElementAdded), data,
      [](gpointer data, GClosure*) {
        TakeOver(data);
        delete static_cast<PacketsPtr*>(data);
      },
      GConnectFlags(0));
  // And the transports it has already.
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc));
  gst_iterator_foreach(
      elements,
      [](const GValue* item, gpointer packets) {
        WatchSource(GST_ELEMENT(g_value_get_object(item)), *static_cast<PacketsPtr*>(packets));
      },
      &self->packets_);
  gst_iterator_free(elements);
  self->timer_ = g_timeout_source_new(static_cast<guint>(SilenceJudge::kCheckPeriod.count()));
  g_source_set_callback(self->timer_, &OnCheck, self.get(), nullptr);
  g_source_attach(self->timer_, context);
  return self;
}

PeerLiveness::PeerLiveness(GstElement* webrtc, std::function<void()> on_silent)
    : webrtc_(GST_ELEMENT(gst_object_ref(webrtc))), on_silent_(std::move(on_silent)) {}

PeerLiveness::~PeerLiveness() {
  // On the timer's own thread: once destroyed, its callback never runs again.
  if (timer_) {
    // Harmless after OnCheck has removed the source, since our own reference lasts until the
    // unref.
    g_source_destroy(timer_);
    g_source_unref(timer_);
  }
  // The probes stay with the transports, counting into their own share.
  if (handler_) g_signal_handler_disconnect(webrtc_, handler_);
  gst_object_unref(webrtc_);
}

void PeerLiveness::ExpectTraffic() { judge_.Arm(Clock::now()); }

// False makes OnCheck remove the timer, so on_silent_ cannot run twice.
bool PeerLiveness::Check() {
  if (!judge_.Check(packets_->count.load(std::memory_order_relaxed), Clock::now())) return true;
  DH_LOG(WARNING)
      << "Media engine: nothing from the peer for "
      << std::chrono::duration_cast<std::chrono::milliseconds>(judge_.silent_for()).count()
      << " ms; it has gone";
  on_silent_();
  return false;
}

void SilenceJudge::Arm(Clock::time_point now) {
  if (armed_) return;
  armed_ = true;
  last_check_ = now;
}

SilenceJudge::Clock::duration SilenceJudge::Allowed(Clock::time_point now) const {
  // gaps_ grows at each check that finds new packets, so steady traffic counts as learned four
  // checks after the first, about 2 s.
  const bool learned = gaps_ >= kLearnedGaps || (heard_ && now - first_heard_ >= kLearning);
  // Once learned, a longest gap of 1 s gives 3 s, raised to 6 s; 2.5 s gives 7.5 s; 12 s gives 36
  // s, cut to 30 s.
  return std::clamp<Clock::duration>(3 * longest_gap_, learned ? kSilenceLimit : kUnlearnedLimit,
                                     kLongestLimit);
}

bool SilenceJudge::Check(uint64_t received, Clock::time_point now) {
  if (!armed_) {
    // Moves the baseline along, so packets from before Arm do not count as hearing the peer.
    seen_ = received;
    return false;
  }
  const Clock::duration since = std::min<Clock::duration>(now - last_check_, 2 * kCheckPeriod);
  last_check_ = now;
  if (received != seen_) {
    seen_ = received;
    if (!heard_) {
      heard_ = true;
      first_heard_ = now;
    } else {
      // Two quiet checks and then one with packets record a gap of 1.5 s.
      longest_gap_ = std::max(longest_gap_, silent_for_ + since);
      ++gaps_;
    }
    silent_for_ = {};
    return false;
  }
  if (!heard_) return false;
  silent_for_ += since;
  return silent_for_ >= Allowed(now);
}

}  // namespace deskhelp::rtcengine
