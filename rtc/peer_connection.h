// The peer connection over GStreamer's webrtcbin; the engine's own class
// behind PeerConnectionInterface.
//
// Threads: every public call runs on the signaling thread and waits; every
// call into webrtcbin runs on the network thread, whose GLib loop is the one
// the pipeline lives on; webrtcbin's own threads only post, except that the
// streaming thread that brings a new received stream links its decoding
// branch before it pushes into it. Observers are
// called on the signaling thread, and never after Close; every observer call
// checks that, in every build, since an observer on another thread races
// with its owner.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/dtls_identity.h"
#include "rtc/gst_promise.h"
#include "rtc/handover.h"
#include "rtc/ice_config.h"
#include "rtc/peer_connection_interface.h"
#include "rtc/peer_liveness.h"
#include "rtc/remote_video.h"
#include "rtc/sdp_codecs.h"
#include "rtc/thread.h"
#include "rtc/video_send_branch.h"

namespace deskhelp::rtcengine {

class PeerConnection : public PeerConnectionInterface,
                       public std::enable_shared_from_this<PeerConnection> {
 public:
  PeerConnection(Thread* signaling, Thread* network, PeerConnectionObserver* observer,
                 bool offer_to_receive_video)
      : signaling_(signaling),
        network_(network),
        observer_(observer),
        offer_to_receive_video_(offer_to_receive_video) {}
  ~PeerConnection() override { Close(); }

  bool Initialize(const RTCConfiguration& configuration, const IceSettings& ice);

  std::vector<std::shared_ptr<MediaStreamInterface>> local_streams() override;

  bool AddStream(std::shared_ptr<MediaStreamInterface> stream) override;

  void CreateOffer(std::shared_ptr<CreateSessionDescriptionObserver> observer,
                   const MediaConstraintsInterface*) override;
  void CreateAnswer(std::shared_ptr<CreateSessionDescriptionObserver> observer,
                    const MediaConstraintsInterface*) override;

  void SetLocalDescription(std::shared_ptr<SetSessionDescriptionObserver> observer,
                           SessionDescriptionInterface* desc) override;
  void SetRemoteDescription(std::shared_ptr<SetSessionDescriptionObserver> observer,
                            SessionDescriptionInterface* desc) override;

  bool AddIceCandidate(const IceCandidateInterface* candidate) override;

  SignalingState signaling_state() override;
  IceConnectionState ice_connection_state() override;

  void Close() override;

 private:
  // ---- network thread ----

  bool InitializeOnNetwork(const RTCConfiguration& configuration, const IceSettings& ice);
  // Its steps: webrtcbin in a pipeline with the ICE servers; the loopback
  // address as a local candidate; the watches on the bus, on new received
  // streams and on webrtcbin's signals; and the pipeline started.
  bool MakePipelineOnNetwork(const RTCConfiguration& configuration, const IceSettings& ice);
  void AddLoopbackAddressOnNetwork();
  void WatchBusOnNetwork();
  void WatchRemoteMediaOnNetwork();
  void ConnectSignalsOnNetwork();
  void WatchLivenessOnNetwork();
  bool StartOnNetwork();

  // ---- webrtcbin's reports (peer_connection_events.cc) ----

  // The closure data of a signal handler; handlers run on webrtcbin's threads.
  struct Relay {
    std::weak_ptr<PeerConnection> target;
    std::shared_ptr<TaskQueue> signaling;
    std::shared_ptr<TaskQueue> network;
    Thread* signaling_thread;
    Thread* network_thread;

    static Relay* From(gpointer data) {
      TakeOver(data);
      return static_cast<Relay*>(data);
    }
  };

  void Connect(const char* signal, GCallback callback, std::weak_ptr<PeerConnection> weak,
               std::shared_ptr<TaskQueue> signaling, std::shared_ptr<TaskQueue> network);

  // Carries the pipeline's error reports from the streaming thread that
  // posts them; shared with the bus handler and the tasks it posts.
  struct BusWatch {
    BusWatch(std::weak_ptr<PeerConnection> owner, std::shared_ptr<TaskQueue> signaling_queue,
             std::shared_ptr<TaskQueue> network_queue, GstElement* webrtc_element)
        : target(std::move(owner)),
          signaling(std::move(signaling_queue)),
          network(std::move(network_queue)) {
      g_weak_ref_init(&webrtc, webrtc_element);
    }
    ~BusWatch() { g_weak_ref_clear(&webrtc); }

    void ReportFailure(std::string reason) {
      signaling->Post([target = target, reason = std::move(reason)] {
        if (auto self = target.lock()) self->ReportSessionFailure(reason);
      });
    }

    const std::weak_ptr<PeerConnection> target;
    const std::shared_ptr<TaskQueue> signaling;
    const std::shared_ptr<TaskQueue> network;
    GWeakRef webrtc;
    // Set once Close begins: what fails while the pipeline is torn down is
    // no failure of the session.
    std::atomic<bool> closing{false};
  };

  static bool IsSctpElement(GstObject* object);

  // On the thread that posts the message. An error ends the media path for
  // good: GStreamer elements do not recover from one, so the stream would
  // freeze; the owner hears of it and ends the session.
  static GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data);

  // Network thread. The SCTP elements post an error when an association
  // that was up ends: the peer closed it (or vanished, which ICE reports).
  // The session's end is learned through signaling, so that is no failure
  // here; an SCTP error before the association was ever up is one.
  static void HandleSctpError(BusWatch& watch, const std::string& where, const std::string& what);

  // The receiving side, shared with the pad-added handler: the sources of
  // the remote video tracks, and the lock that keeps a new decoding branch
  // out of a pipeline that is being torn down.
  struct RemoteMedia {
    RemoteMedia(std::weak_ptr<PeerConnection> owner, std::shared_ptr<TaskQueue> signaling_queue)
        : target(std::move(owner)), signaling(std::move(signaling_queue)) {}

    const std::weak_ptr<PeerConnection> target;
    const std::shared_ptr<TaskQueue> signaling;
    std::mutex mutex;
    bool closing = false;  // under mutex
    // By mid, under mutex: a stream that gets a new pad keeps its track.
    std::map<std::string, std::shared_ptr<RemoteVideoSource>> sources;
  };

  // On the streaming thread that brings a new received stream. The branch
  // is linked here, before that thread pushes into the pad; the track is
  // reported on the signaling thread.
  static void OnPadAdded(GstElement* webrtc, GstPad* pad, gpointer data);

  // ---- media and teardown, network thread ----

  // Sets up the branch that sends the screen (see VideoSendBranch::Create).
  // Returns why it could not, or "" once the branch is in place.
  std::string SetUpVideoOnNetwork(int mline, const VideoCodec& codec,
                                  std::shared_ptr<VideoTrackSourceInterface> source);

  // A receive-only peer's own offer asks for video: a receive-only line
  // with the codecs we can decode, VP8 first.
  void AddReceiveVideoOnNetwork();

  // True once done (so the caller knows the thread ran it).
  bool ShutdownOnNetwork();

  // ---- signaling thread ----

  std::shared_ptr<VideoTrackSourceInterface> FirstVideoSource() const;
  // `sdp`, one of ours, naming the screen's stream and track on its lines.
  std::string NamedLocalTrack(const std::string& sdp) const;

  void CreateDescription(bool offer, std::shared_ptr<CreateSessionDescriptionObserver> observer);
  // Network thread: asks webrtcbin for the description, whose reply goes to
  // `observer` on the signaling thread; first sets up what an offer of ours
  // carries. Returns why the screen cannot be sent, or "".
  std::string RequestDescriptionOnNetwork(
      bool offer, const std::shared_ptr<VideoTrackSourceInterface>& source,
      const std::shared_ptr<CreateSessionDescriptionObserver>& observer);

  // Signaling thread. A screen that cannot be sent fails this session and
  // every description it would make.
  void VideoFailed(const std::string& reason);

  void ReportSessionFailure(const std::string& reason);

  void DeliverCreated(const std::shared_ptr<CreateSessionDescriptionObserver>& observer, bool offer,
                      const std::string& sdp, const std::string& error);

  void PostCreateFailure(std::shared_ptr<CreateSessionDescriptionObserver> observer,
                         std::string error);

  void SetDescription(bool local, std::shared_ptr<SetSessionDescriptionObserver> observer,
                      std::unique_ptr<SessionDescriptionInterface> desc);

  // Applies the description and waits for webrtcbin's verdict.
  bool ApplyDescription(bool local, SessionDescriptionInterface* desc, std::string* error);
  // Its steps: the description handed to webrtcbin on the network thread
  // (true once sent; `message` is taken), and what follows once it is in
  // force. `video_mline` is the remote offer's video line to send the
  // screen on, -1 for none.
  bool SendDescriptionOnNetwork(bool local, GstWebRTCSDPType sdp_type, GstSDPMessage** message,
                                std::shared_ptr<Completion> completion);
  void LocalDescriptionApplied(const SessionDescriptionInterface& desc, GstWebRTCSDPType sdp_type);
  void RemoteDescriptionApplied(const SessionDescriptionInterface& desc, GstWebRTCSDPType sdp_type,
                                TrackIds track_ids, int video_mline, const VideoCodec& codec);

  // A remote video stream arrived: its track joins the remote stream the
  // description names, reported once per stream.
  void HandleRemoteVideo(const std::string& mid, std::shared_ptr<RemoteVideoSource> source);

  void HandleLocalCandidate(int mline, const std::string& text);

  void HandleNegotiationNeeded();

  void HandleDataChannel(std::shared_ptr<DataChannel> channel);

  // The SCTP association is gone, and with it every channel on it; the
  // engine would leave them open.
  void HandleAssociationEnded();

  void HandleStates(GstWebRTCSignalingState signaling_state, GstWebRTCICEConnectionState ice_state,
                    GstWebRTCICEGatheringState gathering_state);

  void HandleVerificationCode(const std::string& code);

  Thread* const signaling_;
  Thread* const network_;
  PeerConnectionObserver* const observer_;
  const bool offer_to_receive_video_;

  // Network thread.
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  bool repeat_still_pictures_ = true;
  GstWebRTCDataChannel* placeholder_ = nullptr;
  std::vector<unsigned long> handlers_;
  std::unique_ptr<VideoSendBranch> send_branch_;
  // Made on the network thread before the connection is handed out.
  std::shared_ptr<BusWatch> bus_watch_;
  std::shared_ptr<RemoteMedia> remote_;
  bool receive_video_added_ = false;
  // Ends the session when the peer falls silent (see peer_liveness.h).
  std::unique_ptr<PeerLiveness> liveness_;
  // Whether the peer is the one its description named, and the code
  // (dtls_identity.h). Made before the connection is handed out.
  std::shared_ptr<PeerIdentityCheck> identity_;

  // Signaling thread.
  bool closed_ = false;
  // The channels the peer opened, for telling them their transport ended.
  std::vector<std::weak_ptr<DataChannel>> channels_;
  std::vector<std::shared_ptr<MediaStreamInterface>> streams_;
  std::vector<std::string> local_mids_;
  std::vector<std::string> remote_mids_;
  TrackIds remote_track_ids_;
  std::vector<std::shared_ptr<MediaStreamInterface>> remote_streams_;
  bool have_remote_ = false;
  bool awaiting_local_answer_ = false;
  std::vector<std::shared_ptr<CreateSessionDescriptionObserver>> pending_offers_;
  std::string video_failure_;  // why the screen cannot be sent, once that is known
  bool session_failed_ = false;
  SignalingState signaling_state_ = kStable;
  IceConnectionState ice_state_ = kIceConnectionNew;
  IceGatheringState gathering_state_ = kIceGatheringNew;
};

}  // namespace deskhelp::rtcengine
