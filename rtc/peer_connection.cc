// The peer connection's calls, descriptions and state, and its pipeline's
// set-up and teardown (see peer_connection.h for its threads).
#include "rtc/peer_connection.h"

#include <gst/sdp/sdp.h>
#include <nice/agent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/allocator.h"
#include "base/logging.h"
#include "base/thread_check.h"
#include "rtc/gst_promise.h"
#include "rtc/media_internal.h"
#include "rtc/sdp_msid.h"

namespace deskhelp::rtcengine {
namespace {

// How long a description may take to be applied before the call gives up.
constexpr auto kApplyTimeout = std::chrono::seconds(15);
// Stream id of the negotiated placeholder channel: far above the ids a peer
// gives its own channels.
constexpr int kPlaceholderChannelId = 1023;

// Turns the public calls into work on two threads. The signaling thread owns the streams, mids and
// queued offers, and invokes the network thread for whatever touches webrtcbin. Promise replies
// are read on the network thread; a created description is then posted back to the signaling
// thread, while a set call waits there for its verdict. Initialize has to succeed before a
// description is applied, since it makes the pipeline and the identity check. Close first marks
// the connection closed, which turns new work away, and then tears the pipeline down.
GstWebRTCSDPType SdpTypeOf(const std::string& type) {
  return type == SessionDescriptionInterface::kOffer    ? GST_WEBRTC_SDP_TYPE_OFFER
         : type == SessionDescriptionInterface::kAnswer ? GST_WEBRTC_SDP_TYPE_ANSWER
                                                        : GST_WEBRTC_SDP_TYPE_PRANSWER;
}

// There is no default case, so a compiler can point out a state missing here; a value outside the
// enum is reported as stable.
PeerConnectionInterface::SignalingState SignalingStateOf(GstWebRTCSignalingState state) {
  switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
      return PeerConnectionInterface::kStable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return PeerConnectionInterface::kClosed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return PeerConnectionInterface::kHaveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return PeerConnectionInterface::kHaveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return PeerConnectionInterface::kHaveLocalPrAnswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return PeerConnectionInterface::kHaveRemotePrAnswer;
  }
  return PeerConnectionInterface::kStable;
}

// The description a create-offer or create-answer promise replied with, as
// text in `sdp`; or why there is none.
std::string ReadCreatedDescription(GstPromise* replied, bool offer, std::string* sdp) {
  // The caller runs this once the promise has been answered, so the wait returns at once with the
  // result.
  const GstPromiseResult result = gst_promise_wait(replied);
  std::string error = PromiseError(replied, result);
  if (error.empty()) {
    GstWebRTCSessionDescription* desc = nullptr;
    const GstStructure* reply = gst_promise_get_reply(replied);
    if (reply) {
      // The reply names its field after the kind of description asked for. A missing field leaves
      // desc null, which becomes an error below; a found one is a copy of our own and is freed
      // here.
      gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                        &desc, nullptr);
    }
    if (desc) {
      gchar* text = gst_sdp_message_as_text(desc->sdp);
      *sdp = text;
      g_free(text);
      gst_webrtc_session_description_free(desc);
    } else {
      error = "the media engine made no description";
    }
  }
  return error;
}

}  // namespace

// Just the exact value "1" turns this on. Unset, empty or "true" leaves it off.
bool PeerConnectionInterface::RTCConfiguration::DefaultLoopbackCandidates() {
  const char* value = std::getenv("DESKHELP_RTC_LOOPBACK");
  return value && std::strcmp(value, "1") == 0;
}

// Invoke waits for the result, which is why the arguments can be captured by reference.
bool PeerConnection::Initialize(const RTCConfiguration& configuration, const IceSettings& ice) {
  return network_->Invoke([&] { return InitializeOnNetwork(configuration, ice); });
}

std::vector<std::shared_ptr<MediaStreamInterface>> PeerConnection::local_streams() {
  return signaling_->Invoke([&] { return streams_; });
}

// Refuses null and an id already in the list. Nothing is negotiated here: the stream's video is
// looked up when a description is created or a remote one has been applied.
bool PeerConnection::AddStream(std::shared_ptr<MediaStreamInterface> stream) {
  return signaling_->Invoke([&] {
    if (closed_ || !stream) return false;
    for (const auto& existing : streams_) {
      if (existing->id() == stream->id()) return false;
    }
    streams_.push_back(stream);
    return true;
  });
}

void PeerConnection::CreateOffer(std::shared_ptr<CreateSessionDescriptionObserver> observer,
                                 const MediaConstraintsInterface*) {
  CreateDescription(true, std::move(observer));
}

void PeerConnection::CreateAnswer(std::shared_ptr<CreateSessionDescriptionObserver> observer,
                                  const MediaConstraintsInterface*) {
  CreateDescription(false, std::move(observer));
}

// Takes ownership of desc, which is freed by the time the call returns, whether it was applied or
// refused. Null is let through and reported to the observer as a failure.
void PeerConnection::SetLocalDescription(std::shared_ptr<SetSessionDescriptionObserver> observer,
                                         SessionDescriptionInterface* desc) {
  SetDescription(true, std::move(observer), std::unique_ptr<SessionDescriptionInterface>(desc));
}

void PeerConnection::SetRemoteDescription(std::shared_ptr<SetSessionDescriptionObserver> observer,
                                          SessionDescriptionInterface* desc) {
  SetDescription(false, std::move(observer), std::unique_ptr<SessionDescriptionInterface>(desc));
}

// A candidate that comes before the first remote description is refused, not queued, so the caller
// has to hold it back until then.
bool PeerConnection::AddIceCandidate(const IceCandidateInterface* candidate) {
  return signaling_->Invoke([&] {
    if (closed_ || !candidate || !have_remote_) return false;
    int index = candidate->sdp_mline_index();
    const std::string mid = candidate->sdp_mid();
    // The mid wins over the line index. With remote mids "audio" and "video", a candidate for
    // "video" goes to index 1 whatever index it carries, and an unknown mid is refused without
    // trying the index. With no mid, the index itself must be 0 or 1 here.
    if (!mid.empty()) {
      auto it = std::find(remote_mids_.begin(), remote_mids_.end(), mid);
      if (it == remote_mids_.end()) return false;
      index = static_cast<int>(it - remote_mids_.begin());
    } else if (index < 0 || index >= static_cast<int>(remote_mids_.size())) {
      return false;
    }
    std::string text;
    if (!candidate->ToString(&text)) return false;
    return network_->Invoke([&] {
      if (!webrtc_) return false;
      // The signal gives nothing back, so true means the candidate was handed over, not that
      // webrtcbin could use it.
      g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(index), text.c_str());
      return true;
    });
  });
}

// Closed is derived from closed_ because HandleStates stops updating the stored state once the
// connection is closed; the stored value may still say stable.
PeerConnection::SignalingState PeerConnection::signaling_state() {
  return signaling_->Invoke([&] { return closed_ ? kClosed : signaling_state_; });
}

PeerConnection::IceConnectionState PeerConnection::ice_connection_state() {
  return signaling_->Invoke([&] { return closed_ ? kIceConnectionClosed : ice_state_; });
}

// Can run more than once, as the destructor calls it after an explicit Close: closed_ is then
// already true and the shutdown finds the pipeline pointers null. Setting closed_ on the signaling
// thread before the teardown keeps reports already queued there from reaching the connection's
// observer.
void PeerConnection::Close() {
  const bool first = signaling_->Invoke([&] {
    const bool was_open = !closed_;
    closed_ = true;
    return was_open;
  });
  // A thread that has stopped runs nothing: shut down here then.
  if (!network_->Invoke([&] { return ShutdownOnNetwork(); })) ShutdownOnNetwork();
  if (first) ReturnFreePagesAfterSession();
}

// The order matters: the watches attach to the webrtcbin made by the first step, and the pipeline
// starts last so that they are in place for its first messages. The object must already be owned
// by a shared_ptr, or weak_from_this is empty and the reports below are dropped.
bool PeerConnection::InitializeOnNetwork(const RTCConfiguration& configuration,
                                         const IceSettings& ice) {
  if (!MakePipelineOnNetwork(configuration, ice)) return false;
  identity_ = PeerIdentityCheck::Create(
      [network = network_->queue()](std::function<void()> task) { network->Post(std::move(task)); },
      [weak = weak_from_this(), signaling = signaling_->queue()](const std::string& reason) {
        // The report crosses to the signaling thread with a weak pointer, so it neither keeps the
        // connection alive nor touches one that is gone.
        signaling->Post([weak, reason] {
          if (auto self = weak.lock()) self->ReportSessionFailure(reason);
        });
      },
      [weak = weak_from_this(), signaling = signaling_->queue()](const std::string& code) {
        signaling->Post([weak, code] {
          if (auto self = weak.lock()) self->HandleVerificationCode(code);
        });
      });
  if (configuration.loopback_candidates) AddLoopbackAddressOnNetwork();
  WatchBusOnNetwork();
  WatchRemoteMediaOnNetwork();
  ConnectSignalsOnNetwork();
  WatchLivenessOnNetwork();
  return StartOnNetwork();
}

bool PeerConnection::MakePipelineOnNetwork(const RTCConfiguration& configuration,
                                           const IceSettings& ice) {
  repeat_still_pictures_ = configuration.repeat_still_pictures;
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline_ || !webrtc_) {
    DH_LOG(ERROR) << "Cannot make the webrtcbin pipeline";
    // Not yet in the pipeline, so it is released by hand. A pipeline that was made stays in
    // pipeline_ for ShutdownOnNetwork to release.
    if (webrtc_) gst_object_unref(webrtc_);
    webrtc_ = nullptr;
    return false;
  }
  // The pipeline takes over the element's floating reference. From here webrtc_ is borrowed, and
  // teardown clears it without an unref.
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  // Restricts ICE to relayed candidates, so such a session cannot connect unless a TURN server is
  // accepted below.
  if (configuration.type == kRelay) {
    gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");
  }
  if (!ice.stun_server.empty())
    g_object_set(webrtc_, "stun-server", ice.stun_server.c_str(), nullptr);
  for (const std::string& turn : ice.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
    // One unusable entry does not cost the session the others.
    if (!added) DH_LOG(WARNING) << "The media engine refused a TURN server; skipped";
  }
  return true;
}

// Must run before gathering starts. Once an address is added by hand, libnice no longer discovers
// the machine's interfaces itself, so host candidates then come from loopback. Both g_object_get
// calls return references of our own, hence the two unrefs; a null at either step leaves gathering
// as it was.
void PeerConnection::AddLoopbackAddressOnNetwork() {
  GObject* ice_agent = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice_agent, nullptr);
  NiceAgent* agent = nullptr;
  if (ice_agent) g_object_get(ice_agent, "agent", &agent, nullptr);
  if (agent) {
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, "127.0.0.1");
    nice_agent_add_local_address(agent, &address);
    g_object_unref(agent);
  }
  if (ice_agent) g_object_unref(ice_agent);
}

void PeerConnection::WatchLivenessOnNetwork() {
  // A peer gone silent cannot send the releases of what it holds down, nor
  // end the session: the session fails, and its owner ends it.
  liveness_ = PeerLiveness::Watch(webrtc_, network_->context(),
                                  [weak = weak_from_this(), signaling = signaling_->queue()] {
                                    signaling->Post([weak] {
                                      if (auto self = weak.lock())
                                        self->ReportSessionFailure("the peer has gone silent");
                                    });
                                  });
}

bool PeerConnection::StartOnNetwork() {
  // A state change still under way counts as started; only an outright failure ends the set-up.
  // The channel below comes after this because webrtcbin accepts channels only once it has left
  // the NULL state.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    DH_LOG(ERROR) << "The webrtcbin pipeline does not start";
    return false;
  }
  // Without a channel it already knows, webrtcbin drops m=application from
  // our own follow-up offer. A negotiated channel is never announced to
  // the peer.
  GstStructure* options =
      gst_structure_new("application/data-channel", "negotiated", G_TYPE_BOOLEAN, TRUE, "id",
                        G_TYPE_INT, kPlaceholderChannelId, nullptr);
  // placeholder_ receives a reference of its own, which ShutdownOnNetwork drops.
  g_signal_emit_by_name(webrtc_, "create-data-channel", "placeholder", options, &placeholder_);
  gst_structure_free(options);
  return true;
}

std::string PeerConnection::SetUpVideoOnNetwork(int mline, const VideoCodec& codec,
                                                std::shared_ptr<VideoTrackSourceInterface> source) {
  if (!webrtc_) return "the peer connection is closed";
  // Set up once per connection: a later offer that names another line or codec leaves the existing
  // branch as it is and counts as success.
  if (send_branch_) return "";
  std::string error;
  send_branch_ = VideoSendBranch::Create(pipeline_, webrtc_, mline, codec, std::move(source),
                                         repeat_still_pictures_, &error);
  // A peer that receives our video reports on it for as long as it lives.
  if (send_branch_ && liveness_) liveness_->ExpectTraffic();
  return error;
}

void PeerConnection::AddReceiveVideoOnNetwork() {
  // Set before the decoders are looked at, so a machine without one is not asked again at the next
  // offer, and a repeated offer adds no second video line.
  receive_video_added_ = true;
  GstCaps* caps = gst_caps_new_empty();
  // gst_caps_merge consumes both arguments, which is why caps is reassigned each time and released
  // once at the end. The order of merging is the order of preference.
  if (CanDecode("VP8")) caps = gst_caps_merge(caps, CodecPreferences({VideoCodec::kVp8, 96}));
  if (CanDecode("H264")) {
    GstCaps* h264 = CodecPreferences({VideoCodec::kH264, 102});
    gst_structure_set(gst_caps_get_structure(h264, 0), "profile-level-id", G_TYPE_STRING, "42e01f",
                      "level-asymmetry-allowed", G_TYPE_STRING, "1", nullptr);
    caps = gst_caps_merge(caps, h264);
  }
  if (gst_caps_is_empty(caps)) {
    DH_LOG(WARNING) << "Media engine: no video decoder; the offer asks for no video";
  } else {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          caps, &transceiver);
    // webrtcbin keeps the transceiver; this drops only the reference returned to us.
    if (transceiver) gst_object_unref(transceiver);
  }
  gst_caps_unref(caps);
}

// Quiets the reporters first, so that what breaks during teardown is not taken for a failure. The
// send branch goes while the pipeline it was built in still exists, and the NULL state comes
// before the signal handlers are disconnected and the pointers dropped. A second run finds nothing
// left in the pipeline pointers.
bool PeerConnection::ShutdownOnNetwork() {
  if (identity_) identity_->Stop();
  if (bus_watch_) bus_watch_->closing = true;
  liveness_.reset();
  if (remote_) {
    // After this no decoding branch is added and no remote sink called.
    std::lock_guard lock(remote_->mutex);
    remote_->closing = true;
    for (auto& [mid, source] : remote_->sources) source->Stop();
  }
  send_branch_.reset();
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
  if (webrtc_) {
    for (unsigned long id : handlers_) g_signal_handler_disconnect(webrtc_, id);
    handlers_.clear();
  }
  if (placeholder_) gst_object_unref(placeholder_);
  placeholder_ = nullptr;
  if (pipeline_) {
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    // webrtcbin goes with the pipeline that owns it, so webrtc_ is merely cleared below.
    gst_object_unref(pipeline_);
  }
  pipeline_ = nullptr;
  webrtc_ = nullptr;
  return true;
}

// The first track of the first stream that has one gives the names. Streams without tracks are
// passed over, and with no track at all the text comes back unchanged.
std::string PeerConnection::NamedLocalTrack(const std::string& sdp) const {
  // The screen is one track of one stream for the peer, whenever the
  // description is made (see sdp_msid.h).
  for (const auto& stream : streams_) {
    for (const auto& track : stream->GetVideoTracks())
      return WithLocalTrackIds(sdp, stream->id(), track->id());
  }
  return sdp;
}

// Searches streams in the order they were added and skips tracks without a source. Null means
// there is no picture to send, which lets RequestDescriptionOnNetwork consider a receive-only
// line.
std::shared_ptr<VideoTrackSourceInterface> PeerConnection::FirstVideoSource() const {
  for (const auto& stream : streams_) {
    for (const auto& track : stream->GetVideoTracks()) {
      if (auto source = track->GetSource()) return source;
    }
  }
  return nullptr;
}

// Outcomes go to the observer, not to the caller. Failures found here are posted, so the observer
// is not run from inside the caller's own CreateOffer or CreateAnswer.
void PeerConnection::CreateDescription(bool offer,
                                       std::shared_ptr<CreateSessionDescriptionObserver> observer) {
  signaling_->Invoke([&] {
    if (closed_) {
      PostCreateFailure(observer, "The peer connection is closed");
      return;
    }
    // Without the screen there is no session to describe.
    if (!video_failure_.empty()) {
      PostCreateFailure(observer, video_failure_);
      return;
    }
    // webrtcbin cannot make an offer while a remote offer awaits our
    // answer; the offer is made once the answer is in place.
    if (offer && awaiting_local_answer_) {
      // Offers alone wait here. An answer must pass, because applying it is what empties this
      // queue in LocalDescriptionApplied.
      pending_offers_.push_back(observer);
      return;
    }
    // Looked up before the switch of threads, since streams_ belongs to the signaling thread.
    auto source = FirstVideoSource();
    const std::string video_error =
        network_->Invoke([&] { return RequestDescriptionOnNetwork(offer, source, observer); });
    if (!video_error.empty()) {
      // Fails more than this request: it fills video_failure_, which turns away later calls at the
      // check above.
      VideoFailed(video_error);
      PostCreateFailure(observer, video_failure_);
    }
  });
}

std::string PeerConnection::RequestDescriptionOnNetwork(
    bool offer, const std::shared_ptr<VideoTrackSourceInterface>& source,
    const std::shared_ptr<CreateSessionDescriptionObserver>& observer) {
  // An empty result means no video error, not that a description will follow; without webrtcbin
  // the observer is not called.
  if (!webrtc_) return "";
  // Our own offer carries the screen even when the peer's offer had
  // no video line.
  if (offer && source && !send_branch_) {
    // No offer from the peer has picked a line or codec for this branch, so it gets -1 and a
    // default codec.
    const std::string video_error = SetUpVideoOnNetwork(-1, VideoCodec{}, source);
    if (!video_error.empty()) return video_error;
  }
  if (offer && !source && offer_to_receive_video_ && !receive_video_added_) {
    AddReceiveVideoOnNetwork();
  }
  // The reply may come after the connection is destroyed, so the callback captures these and not
  // this.
  auto weak = weak_from_this();
  auto signaling = signaling_->queue();
  auto network = network_->queue();
  GstPromise* promise =
      MakePromise([weak, signaling, network, observer, offer](GstPromise* replied) {
        // Only forward: the reply is read on the network thread.
        network->Post([held = HoldPromise(replied), weak, signaling, observer, offer] {
          std::string sdp;
          const std::string error = ReadCreatedDescription(held.get(), offer, &sdp);
          signaling->Post([weak, observer, offer, sdp, error] {
            auto self = weak.lock();
            // Checked again because Close may have run while the reply passed through the two
            // queues.
            if (!self || self->closed_) return;
            self->DeliverCreated(observer, offer, sdp, error);
          });
        });
      });
  g_signal_emit_by_name(webrtc_, offer ? "create-offer" : "create-answer", nullptr, promise);
  // webrtcbin keeps a reference of its own until it has replied, so ours can go now.
  gst_promise_unref(promise);
  return "";
}

// Stores the reason before anything else, since later requests test it. Queued offers are failed
// here because the answer they wait for can no longer be created. The session report is posted
// ahead of these failures, so it runs first.
void PeerConnection::VideoFailed(const std::string& reason) {
  video_failure_ = "no video: " + reason;
  signaling_->Post([weak = weak_from_this(), failure = video_failure_] {
    if (auto self = weak.lock()) self->ReportSessionFailure(failure);
  });
  auto offers = std::move(pending_offers_);
  pending_offers_.clear();
  for (auto& pending : offers) PostCreateFailure(std::move(pending), video_failure_);
}

// Reports at most one failure per connection, however many of its sources fire: a silent peer, the
// identity check, the bus or the video set-up. Must run on the signaling thread.
void PeerConnection::ReportSessionFailure(const std::string& reason) {
  DH_CHECK(signaling_->IsCurrent());
  if (closed_ || session_failed_) return;
  session_failed_ = true;
  if (observer_) observer_->OnSessionFailed(reason);
}

void PeerConnection::DeliverCreated(
    const std::shared_ptr<CreateSessionDescriptionObserver>& observer, bool offer,
    const std::string& sdp, const std::string& error) {
  DH_CHECK(signaling_->IsCurrent());
  if (!observer) return;
  if (!error.empty()) {
    observer->OnFailure(error);
    return;
  }
  SdpParseError parse_error;
  // The stream and track ids are written into the text before it is parsed, so the description the
  // caller gets, and later sets, already carries them.
  auto desc = CreateSessionDescription(
      offer ? SessionDescriptionInterface::kOffer : SessionDescriptionInterface::kAnswer,
      NamedLocalTrack(sdp), &parse_error);
  if (!desc) {
    observer->OnFailure("the media engine made an unreadable description: " +
                        parse_error.description);
    return;
  }
  // Ownership passes to the observer, which has to free the description or give it to
  // SetLocalDescription, which takes it.
  observer->OnSuccess(desc.release());
}

// The task holds the observer and the thread but not the connection, so it still runs if the
// connection goes away first. closed_ is not tested, so a request made after Close still gets its
// failure.
void PeerConnection::PostCreateFailure(std::shared_ptr<CreateSessionDescriptionObserver> observer,
                                       std::string error) {
  if (!observer) return;
  signaling_->Post([signaling = signaling_, observer, error] {
    DH_CHECK(signaling->IsCurrent());
    observer->OnFailure(error);
  });
}

// Blocks until the description is applied or has failed, then posts the outcome. Without an
// observer the outcome is dropped, but the description is applied all the same.
void PeerConnection::SetDescription(bool local,
                                    std::shared_ptr<SetSessionDescriptionObserver> observer,
                                    std::unique_ptr<SessionDescriptionInterface> desc) {
  signaling_->Invoke([&] {
    std::string error;
    const bool ok = ApplyDescription(local, desc.get(), &error);
    if (observer) {
      signaling_->Post([signaling = signaling_, observer, ok, error] {
        DH_CHECK(signaling->IsCurrent());
        if (ok) {
          observer->OnSuccess();
        } else {
          observer->OnFailure(error);
        }
      });
    }
  });
}

bool PeerConnection::ApplyDescription(bool local, SessionDescriptionInterface* desc,
                                      std::string* error) {
  if (closed_) {
    *error = "The peer connection is closed";
    return false;
  }
  if (!desc) {
    *error = "SessionDescription is NULL.";
    return false;
  }
  // A type that is neither offer nor answer is applied as a provisional answer.
  const GstWebRTCSDPType sdp_type = SdpTypeOf(desc->type());
  std::string text;
  desc->ToString(&text);
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &message) != GST_SDP_OK) {
    *error = "Failed to parse the SDP";
    return false;
  }
  // Collected now because SendDescriptionOnNetwork takes the message and leaves the pointer null.
  TrackIds remote_ids;
  if (!local) remote_ids = RemoteTrackIds(message);
  int video_mline = -1;
  VideoCodec codec;
  // A line is chosen from a remote offer alone. A remote answer replies to our own offer, for
  // which RequestDescriptionOnNetwork already set up the sending branch.
  const bool remote_video = !local && sdp_type == GST_WEBRTC_SDP_TYPE_OFFER &&
                            ChooseVideoCodec(message, &video_mline, &codec);
  // Shared rather than on the stack: after a timeout the reply can still arrive and finish a
  // completion that nobody waits for any more.
  auto completion = std::make_shared<Completion>();
  const bool sent = network_->Invoke(
      [&] { return SendDescriptionOnNetwork(local, sdp_type, &message, completion); });
  // Still set only if the network step did not take it.
  if (message) gst_sdp_message_free(message);
  if (!sent) {
    *error = "The peer connection is closed";
    return false;
  }
  // Holds the signaling thread for up to 15 seconds. The network thread finishes the completion,
  // so waiting there would block the very reply awaited. On failure or timeout the stored mids and
  // flags keep their earlier values.
  if (!completion->Wait(kApplyTimeout, error)) return false;

  // The identity check gets the peer's description before it is shown the transports that came
  // with it.
  if (!local) identity_->ExpectPeer(text);
  // webrtcbin makes a transport's DTLS elements as a description comes
  // into force, long before ICE lets their handshake begin.
  network_->Invoke([&] {
    if (webrtc_) identity_->Watch(webrtc_);
  });
  if (local) {
    LocalDescriptionApplied(*desc, sdp_type);
  } else {
    RemoteDescriptionApplied(*desc, sdp_type, std::move(remote_ids),
                             remote_video ? video_mline : -1, codec);
  }
  return true;
}

bool PeerConnection::SendDescriptionOnNetwork(bool local, GstWebRTCSDPType sdp_type,
                                              GstSDPMessage** message,
                                              std::shared_ptr<Completion> completion) {
  if (!webrtc_) return false;
  auto network = network_->queue();
  // The callback captures only shared objects, so a late reply does not depend on the connection
  // still existing.
  GstPromise* promise = MakePromise([completion, network](GstPromise* replied) {
    const bool posted = network->Post([completion, held = HoldPromise(replied)] {
      const std::string failure = PromiseError(held.get(), gst_promise_wait(held.get()));
      completion->Finish(failure.empty(), failure);
    });
    // A stopped queue refuses the task; finishing here spares the signaling thread the full
    // timeout.
    if (!posted) completion->Finish(false, "the media engine has stopped");
  });
  GstWebRTCSessionDescription* gdesc = gst_webrtc_session_description_new(sdp_type, *message);
  *message = nullptr;  // owned by gdesc now
  g_signal_emit_by_name(webrtc_, local ? "set-local-description" : "set-remote-description", gdesc,
                        promise);
  gst_webrtc_session_description_free(gdesc);
  gst_promise_unref(promise);
  return true;
}

void PeerConnection::LocalDescriptionApplied(const SessionDescriptionInterface& desc,
                                             GstWebRTCSDPType sdp_type) {
  // HandleLocalCandidate looks mids up by line index, so this list has to follow each local
  // description.
  local_mids_ = desc.mids();
  // A provisional answer ends the wait as well. The flag is cleared and the queue emptied before
  // the loop, because CreateDescription reads the flag: were it still set, each offer would go
  // straight back into the queue.
  if (sdp_type != GST_WEBRTC_SDP_TYPE_OFFER && awaiting_local_answer_) {
    awaiting_local_answer_ = false;
    auto offers = std::move(pending_offers_);
    pending_offers_.clear();
    for (auto& pending : offers) CreateDescription(true, std::move(pending));
  }
}

void PeerConnection::RemoteDescriptionApplied(const SessionDescriptionInterface& desc,
                                              GstWebRTCSDPType sdp_type, TrackIds track_ids,
                                              int video_mline, const VideoCodec& codec) {
  // The order of the mids is what AddIceCandidate turns into line indexes, and the track ids name
  // the streams in HandleRemoteVideo. Both are stored before the video set-up, so a failure there
  // does not lose them.
  remote_mids_ = desc.mids();
  remote_track_ids_ = std::move(track_ids);
  have_remote_ = true;
  if (sdp_type == GST_WEBRTC_SDP_TYPE_OFFER) awaiting_local_answer_ = true;
  // The video pad must exist before the answer is made, so the answer
  // sends the screen on the peer's video line.
  auto source = FirstVideoSource();
  if (video_mline >= 0 && source && video_failure_.empty()) {
    const std::string video_error =
        network_->Invoke([&] { return SetUpVideoOnNetwork(video_mline, codec, source); });
    // The description itself is in force; the answer to it fails.
    if (!video_error.empty()) VideoFailed(video_error);
  }
}

void PeerConnection::HandleRemoteVideo(const std::string& mid,
                                       std::shared_ptr<RemoteVideoSource> source) {
  DH_CHECK(signaling_->IsCurrent());
  if (closed_) return;
  // Without names in the description, mid "0" gives track "video_0" in stream "default". An entry
  // that names stream "s" but no track gives "video_0" in "s".
  std::string stream_id = "default";
  std::string track_id = "video_" + mid;
  auto named = remote_track_ids_.find(mid);
  if (named != remote_track_ids_.end()) {
    stream_id = named->second.first;
    if (!named->second.second.empty()) track_id = named->second.second;
  }
  std::shared_ptr<MediaStreamInterface> stream;
  for (const auto& existing : remote_streams_) {
    if (existing->id() == stream_id) stream = existing;
  }
  const bool fresh = !stream;
  if (fresh) {
    stream = std::make_shared<MediaStream>(stream_id);
    remote_streams_.push_back(stream);
  }
  // Added before OnAddStream, so the observer finds the track in the stream it is given. A track
  // id the stream already has is refused, and the stream keeps its earlier track.
  stream->AddTrack(std::make_shared<VideoTrack>(track_id, std::move(source)));
  if (fresh && observer_) observer_->OnAddStream(stream);
}

void PeerConnection::HandleLocalCandidate(int mline, const std::string& text) {
  DH_CHECK(signaling_->IsCurrent());
  if (closed_ || text.empty()) return;
  const std::string mid =
      mline >= 0 && mline < static_cast<int>(local_mids_.size()) ? local_mids_[mline] : "";
  SdpParseError error;
  auto candidate = CreateIceCandidate(mid, mline, text, &error);
  if (!candidate) {
    DH_LOG(WARNING) << "Unusable local candidate (" << error.description << ")";
    // The text can contain network addresses, so the warning above leaves it out.
    DH_LOG(DEBUG) << "Unusable local candidate: " << text;
    return;
  }
  // Lent for the length of the call; the candidate is freed when this method returns.
  if (observer_) observer_->OnIceCandidate(candidate.get());
}

void PeerConnection::HandleNegotiationNeeded() {
  DH_CHECK(signaling_->IsCurrent());
  if (!closed_ && observer_) observer_->OnRenegotiationNeeded();
}

void PeerConnection::HandleDataChannel(std::shared_ptr<DataChannel> channel) {
  DH_CHECK(signaling_->IsCurrent());
  // Dropping expired entries at each arrival keeps the list from growing with channels long gone.
  std::erase_if(channels_, [](const auto& weak) { return weak.expired(); });
  channels_.push_back(channel);
  if (!closed_ && observer_) observer_->OnDataChannel(std::move(channel));
}

// closed_ is not tested: a channel that somebody still holds after Close has to learn that its
// transport has ended.
void PeerConnection::HandleAssociationEnded() {
  DH_CHECK(signaling_->IsCurrent());
  for (const auto& weak : channels_) {
    if (auto channel = weak.lock()) channel->TransportEnded();
  }
}

// Takes the three states together and reports those that differ from the stored ones, signaling
// first, then ICE, then gathering. If only the ICE state has moved on, only OnIceConnectionChange
// is called. Each value is stored before its report, so an observer that asks back gets the new
// state.
void PeerConnection::HandleStates(GstWebRTCSignalingState signaling_state,
                                  GstWebRTCICEConnectionState ice_state,
                                  GstWebRTCICEGatheringState gathering_state) {
  DH_CHECK(signaling_->IsCurrent());
  if (closed_) return;
  const SignalingState s = SignalingStateOf(signaling_state);
  // The enums list the same states in the same order.
  const auto ice = static_cast<IceConnectionState>(ice_state);
  const auto gathering = static_cast<IceGatheringState>(gathering_state);
  if (s != signaling_state_) {
    signaling_state_ = s;
    if (observer_) observer_->OnSignalingChange(s);
  }
  if (ice != ice_state_) {
    ice_state_ = ice;
    if (observer_) observer_->OnIceConnectionChange(ice);
  }
  if (gathering != gathering_state_) {
    gathering_state_ = gathering;
    if (observer_) observer_->OnIceGatheringChange(gathering);
  }
}

// Withheld after a session failure as well as after Close, unlike the candidate and state reports,
// which test closed_ alone.
void PeerConnection::HandleVerificationCode(const std::string& code) {
  DH_CHECK(signaling_->IsCurrent());
  if (!closed_ && !session_failed_ && observer_) observer_->OnVerificationCode(code);
}

}  // namespace deskhelp::rtcengine
