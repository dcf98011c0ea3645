// What webrtcbin and its pipeline report to the peer connection: its
// signals, relayed to the signaling thread; the bus's errors; and new
// received streams, linked to a decoding branch on the streaming thread that
// brings them.
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <string>

#include "base/logging.h"
#include "rtc/handover.h"
#include "rtc/peer_connection.h"
#include "rtc/remote_video.h"

namespace deskhelp::rtcengine {

namespace {

// The mid of the transceiver a received stream's pad belongs to, or "".
std::string MidOf(GstPad* pad) {
  // The property read hands over a new reference to the transceiver and a copied mid string, so
  // both are released here. The mid can still be null on an existing transceiver, which leaves the
  // result empty.
  std::string mid;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    gchar* text = nullptr;
    g_object_get(transceiver, "mid", &text, nullptr);
    if (text) mid = text;
    g_free(text);
    gst_object_unref(transceiver);
  }
  return mid;
}

// The media kind and the encoding name (upper case) of a received stream's
// pad, "" where its caps do not say.
void ReadStreamCaps(GstPad* pad, std::string* media, std::string* encoding) {
  // Current caps are null until the pad has been given some, so the fallback asks what the pad
  // could carry. Either call returns a reference, dropped at the end.
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  // Caps that allow anything have size 0 just as empty ones do, and hold no structure to read.
  // Both outputs then keep what the caller put in them.
  if (caps && gst_caps_get_size(caps) > 0) {
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (const gchar* value = gst_structure_get_string(structure, "media")) *media = value;
    if (const gchar* value = gst_structure_get_string(structure, "encoding-name")) {
      gchar* upper = g_ascii_strup(value, -1);
      *encoding = upper;
      g_free(upper);
    }
  }
  if (caps) gst_caps_unref(caps);
}

}  // namespace

// The handler's user data is a heap-allocated shared_ptr, so the BusWatch lives as long as the
// handler can run, even if the peer connection is gone by then. HandOver must come before the
// handler is set: messages may arrive on other threads at once, and OnBusMessage begins with
// TakeOver.
void PeerConnection::WatchBusOnNetwork() {
  bus_watch_ =
      std::make_shared<BusWatch>(weak_from_this(), signaling_->queue(), network_->queue(), webrtc_);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  auto* watch = new std::shared_ptr<BusWatch>(bus_watch_);
  HandOver(watch);
  gst_bus_set_sync_handler(bus, &PeerConnection::OnBusMessage, watch, [](gpointer data) {
    TakeOver(data);
    delete static_cast<std::shared_ptr<BusWatch>*>(data);
  });
  // Drops only the reference gst_pipeline_get_bus returned; the pipeline keeps its bus, and with
  // it the handler.
  gst_object_unref(bus);
}

// Same ownership as the bus watch: the closure owns one shared_ptr to the RemoteMedia and remote_
// is another. The notifier deletes the closure's share only once the handler is disconnected and
// no call of it is still running.
void PeerConnection::WatchRemoteMediaOnNetwork() {
  remote_ = std::make_shared<RemoteMedia>(weak_from_this(), signaling_->queue());
  auto* remote = new std::shared_ptr<RemoteMedia>(remote_);
  HandOver(remote);
  handlers_.push_back(g_signal_connect_data(
      webrtc_, "pad-added", G_CALLBACK(&PeerConnection::OnPadAdded), remote,
      [](gpointer data, GClosure*) {
        TakeOver(data);
        delete static_cast<std::shared_ptr<RemoteMedia>*>(data);
      },
      GConnectFlags(0)));
}

// The callbacks capture nothing, since GObject needs plain function pointers; what they use comes
// through the Relay. They hold the peer connection weakly, so a task that runs after it is gone
// does nothing.
void PeerConnection::ConnectSignalsOnNetwork() {
  auto weak = weak_from_this();
  auto signaling = signaling_->queue();
  auto network = network_->queue();
  Connect("on-ice-candidate",
          G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
            Relay* relay = Relay::From(data);
            // Copied now because the string belongs to the signal emission, while the task runs
            // later. A null candidate becomes "".
            std::string text = candidate ? candidate : "";
            relay->signaling->Post([weak = relay->target, mline, text] {
              if (auto self = weak.lock())
                self->HandleLocalCandidate(static_cast<int>(mline), text);
            });
          }),
          weak, signaling, network);
  Connect("on-negotiation-needed", G_CALLBACK(+[](GstElement*, gpointer data) {
            Relay* relay = Relay::From(data);
            relay->signaling->Post([weak = relay->target] {
              if (auto self = weak.lock()) self->HandleNegotiationNeeded();
            });
          }),
          weak, signaling, network);
  Connect("on-data-channel",
          G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
            Relay* relay = Relay::From(data);
            // Create is given the Thread pointers, not the queues the other handlers post to. The
            // peer connection only meets the adopted channel, and only if it still exists.
            DataChannel::Create(channel, relay->signaling_thread, relay->network_thread,
                                [weak = relay->target](std::shared_ptr<DataChannel> adopted) {
                                  if (auto self = weak.lock()) self->HandleDataChannel(adopted);
                                });
          }),
          weak, signaling, network);
  for (const char* property :
       {"notify::signaling-state", "notify::ice-connection-state", "notify::ice-gathering-state"}) {
    // One handler serves all three properties and reads all three each time. If the signaling and
    // ICE states both change before the first task runs, two tasks report the same values, so
    // HandleStates must cope with repeats.
    Connect(property, G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
              Relay* relay = Relay::From(data);
              // Read on the network thread, not inside webrtcbin's emission.
              // The reference goes with the task, also when a stopping
              // thread drops it unrun.
              std::shared_ptr<GstElement> ref(GST_ELEMENT(gst_object_ref(webrtc)),
                                              [](GstElement* e) { gst_object_unref(e); });
              relay->network->Post([ref, signaling = relay->signaling, weak = relay->target] {
                GstWebRTCSignalingState signaling_state;
                GstWebRTCICEConnectionState ice_state;
                GstWebRTCICEGatheringState gathering_state;
                g_object_get(ref.get(), "signaling-state", &signaling_state, "ice-connection-state",
                             &ice_state, "ice-gathering-state", &gathering_state, nullptr);
                // Second hop: the values travel by copy, so the signaling thread never touches
                // webrtcbin for them.
                signaling->Post([weak, signaling_state, ice_state, gathering_state] {
                  if (auto self = weak.lock()) {
                    self->HandleStates(signaling_state, ice_state, gathering_state);
                  }
                });
              });
            }),
            weak, signaling, network);
  }
}

void PeerConnection::Connect(const char* signal, GCallback callback,
                             std::weak_ptr<PeerConnection> weak,
                             std::shared_ptr<TaskQueue> signaling,
                             std::shared_ptr<TaskQueue> network) {
  // The Relay belongs to the closure, whose notifier deletes it. It carries the queues for posting
  // and also the Thread pointers that DataChannel::Create takes.
  auto* relay =
      new Relay{std::move(weak), std::move(signaling), std::move(network), signaling_, network_};
  HandOver(relay);
  handlers_.push_back(g_signal_connect_data(
      webrtc_, signal, callback, relay, [](gpointer data, GClosure*) { delete Relay::From(data); },
      GConnectFlags(0)));
}

bool PeerConnection::IsSctpElement(GstObject* object) {
  // A message's source may be null or something other than an element, such as a pad.
  if (!object || !GST_IS_ELEMENT(object)) return false;
  // The factory name is compared because an element's own name is per instance, for example
  // "sctpenc0". A null name matches neither string.
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(object));
  const gchar* name = factory ? gst_plugin_feature_get_name(factory) : nullptr;
  return g_strcmp0(name, "sctpenc") == 0 || g_strcmp0(name, "sctpdec") == 0;
}

// Runs on whichever thread posts the message, possibly inside an element's own code, so it only
// logs, posts tasks or reports, and leaves webrtcbin's properties alone.
GstBusSyncReply PeerConnection::OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
  TakeOver(data);
  const std::shared_ptr<BusWatch>& watch = *static_cast<std::shared_ptr<BusWatch>*>(data);
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (type == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &error, &debug);
    } else {
      gst_message_parse_warning(message, &error, &debug);
    }
    std::string where = GST_MESSAGE_SRC_NAME(message);
    std::string what = error && error->message ? error->message : "unknown error";
    if (type == GST_MESSAGE_WARNING || watch->closing) {
      DH_LOG(WARNING) << "Media engine: " << where << ": " << what;
    } else if (IsSctpElement(GST_MESSAGE_SRC(message))) {
      // Whether the association had been up is read on the network
      // thread: webrtcbin's lock may be held by whoever posts this.
      watch->network->Post([watch, where = std::move(where), what = std::move(what)] {
        // The captured shared_ptr keeps the BusWatch alive until the task has run.
        HandleSctpError(*watch, where, what);
      });
    } else {
      DH_LOG(ERROR) << "Media engine: " << where << ": " << what;
      if (debug) DH_LOG(INFO) << "Media engine: " << where << ": " << debug;
      watch->ReportFailure(where + ": " + what);
    }
    g_clear_error(&error);
    g_free(debug);
  }
  // A dropped message is the handler's to release.
  gst_message_unref(message);
  // Messages of every type end here, so none pile up in the bus queue and nothing can be read from
  // it elsewhere.
  return GST_BUS_DROP;
}

void PeerConnection::HandleSctpError(BusWatch& watch, const std::string& where,
                                     const std::string& what) {
  // Yields a strong reference or null, so the element cannot vanish during the reads below.
  auto* webrtc = static_cast<GstElement*>(g_weak_ref_get(&watch.webrtc));
  if (!webrtc) return;  // torn down meanwhile
  // Stays NEW when there is no SCTP transport yet, which makes the error count as a failure.
  GstWebRTCSCTPTransportState state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    g_object_get(sctp, "state", &state, nullptr);
    gst_object_unref(sctp);
  }
  gst_object_unref(webrtc);
  // An error while CONNECTING fails the session; the same error once CONNECTED or CLOSED only ends
  // the association. `closing` is tested again because it may have been set after the task was
  // posted.
  if (watch.closing || state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED ||
      state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) {
    DH_LOG(WARNING) << "Media engine: " << where << ": " << what
                    << " (the peer ended the data association)";
    watch.signaling->Post([target = watch.target] {
      if (auto self = target.lock()) self->HandleAssociationEnded();
    });
    return;
  }
  DH_LOG(ERROR) << "Media engine: " << where << ": " << what;
  watch.ReportFailure(where + ": " + what);
}

void PeerConnection::OnPadAdded(GstElement* webrtc, GstPad* pad, gpointer data) {
  TakeOver(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;  // our own video pads
  const std::shared_ptr<RemoteMedia>& remote = *static_cast<std::shared_ptr<RemoteMedia>*>(data);
  const std::string mid = MidOf(pad);
  std::string media, encoding;
  ReadStreamCaps(pad, &media, &encoding);
  // Null when webrtcbin is no longer inside a bin, and then there is nowhere to put a branch.
  // Otherwise a reference, released after linking.
  GstObject* bin = gst_element_get_parent(webrtc);
  if (!bin) return;
  std::string failure;
  {
    // Held through the linking, so the check of `closing`, the source map and the new branch form
    // one step for whoever else takes this mutex.
    std::lock_guard lock(remote->mutex);
    // Audio lands here, and so does a pad whose caps name no media.
    if (!remote->closing && media != "video") {
      LinkDiscard(GST_ELEMENT(bin), pad);
    } else if (!remote->closing) {
      // The lookup inserts a null entry for a new mid. A second pad with the same mid finds the
      // existing source, feeds it, and is not announced again.
      std::shared_ptr<RemoteVideoSource>& source = remote->sources[mid];
      const bool fresh = !source;
      if (fresh) source = std::make_shared<RemoteVideoSource>();
      failure = LinkVideoDecoder(GST_ELEMENT(bin), pad, encoding, source);
      if (!failure.empty()) {
        // The pad still needs a consumer: data pushed into an unlinked pad returns a flow error to
        // the streaming thread. Only an entry made by this call is erased, as an older one has
        // already been announced.
        LinkDiscard(GST_ELEMENT(bin), pad);
        if (fresh) remote->sources.erase(mid);
      } else if (fresh) {
        // Posted only after the link succeeded, so a source whose decoder could not be linked is
        // not announced.
        remote->signaling->Post([target = remote->target, mid, source] {
          if (auto self = target.lock()) self->HandleRemoteVideo(mid, source);
        });
      }
    }
  }
  gst_object_unref(bin);
  // Reported after the mutex is released. The text stays empty for discarded pads and while
  // closing.
  if (!failure.empty()) {
    DH_LOG(ERROR) << "Media engine: received video: " << failure;
    remote->signaling->Post([target = remote->target, failure] {
      if (auto self = target.lock()) self->ReportSessionFailure("received video: " + failure);
    });
  }
}

}  // namespace deskhelp::rtcengine
