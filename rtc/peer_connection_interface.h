// The engine's public face: factory, peer connection, data channels, media
// stream, video track and source, and the observers through which the engine
// reports. Objects are shared (std::shared_ptr); calls may be made from any
// thread and are carried out on the signaling thread, waiting for the
// result, except a data channel's, which never wait for an engine thread;
// every observer is called on the signaling thread, which the engine checks
// in every build. Received video reaches its sinks on a media thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtc/ice_server.h"
#include "rtc/session_description.h"
#include "rtc/video_capturer.h"

namespace deskhelp::rtcengine {

class Thread;

// ---- media ------------------------------------------------------------------

// A video source. A local one is fed by a capture source it owns, started
// when the first sink arrives and stopped when the last one leaves. A
// remote one (see OnAddStream) hands each received picture to its sinks.
class VideoTrackSourceInterface {
 public:
  virtual ~VideoTrackSourceInterface() = default;
  virtual void AddOrUpdateSink(VideoSinkInterface* sink, int max_framerate_fps) = 0;
  virtual void RemoveSink(VideoSinkInterface* sink) = 0;
  virtual bool is_screencast() const = 0;
  // Asks for a frame soon even if the picture has not changed: an encoder
  // can only answer the receiver's key frame request with a new input.
  // Any thread; a source that always sends frames may ignore it.
  virtual void RequestRefreshFrame() {}
  // The size the first frames will most likely have, so that an encoder can
  // be set up while the first frame is still being made; false when not
  // known. Any thread.
  virtual bool GetFrameSizeHint(int* width, int* height) const {
    (void)width;
    (void)height;
    return false;
  }
};

class VideoTrackInterface {
 public:
  virtual ~VideoTrackInterface() = default;
  virtual std::string id() const = 0;
  virtual std::shared_ptr<VideoTrackSourceInterface> GetSource() const = 0;
};

class MediaStreamInterface {
 public:
  virtual ~MediaStreamInterface() = default;
  virtual std::string id() const = 0;
  virtual bool AddTrack(std::shared_ptr<VideoTrackInterface> track) = 0;
  virtual std::vector<std::shared_ptr<VideoTrackInterface>> GetVideoTracks() const = 0;
};

// ---- data channels ------------------------------------------------------------
//
// A data channel may be used from any thread, also from one that an engine
// thread will join: its calls do not wait for the engine's threads.

struct DataBuffer {
  DataBuffer(std::string text) : data(std::move(text)), binary(false) {}
  DataBuffer(std::string bytes, bool is_binary) : data(std::move(bytes)), binary(is_binary) {}
  size_t size() const { return data.size(); }
  std::string data;
  bool binary;
};

class DataChannelObserver {
 public:
  virtual ~DataChannelObserver() = default;
  virtual void OnStateChange() = 0;
  virtual void OnMessage(const DataBuffer& buffer) = 0;
  virtual void OnBufferedAmountChange(uint64_t previous_amount) { (void)previous_amount; }
};

class DataChannelInterface {
 public:
  enum DataState { kConnecting, kOpen, kClosing, kClosed };
  static const char* DataStateString(DataState state);

  virtual ~DataChannelInterface() = default;
  virtual void RegisterObserver(DataChannelObserver* observer) = 0;
  // After it returns the observer is called no more. Off the signaling
  // thread it waits for an observer call in progress there to return.
  virtual void UnregisterObserver() = 0;
  virtual std::string label() const = 0;
  virtual int id() const = 0;
  virtual DataState state() const = 0;
  virtual uint64_t buffered_amount() const = 0;
  // Queues the message and returns at once; false when the channel is not
  // open, Close was called, or the engine has stopped. Messages sent from
  // one thread arrive in the order of the calls.
  virtual bool Send(const DataBuffer& buffer) = 0;
  // Queued after the messages already sent; Send refuses from here on.
  virtual void Close() = 0;
};

// ---- descriptions -------------------------------------------------------------

class CreateSessionDescriptionObserver {
 public:
  virtual ~CreateSessionDescriptionObserver() = default;
  // Ownership of the description passes to the observer.
  virtual void OnSuccess(SessionDescriptionInterface* desc) = 0;
  virtual void OnFailure(const std::string& error) = 0;
};

class SetSessionDescriptionObserver {
 public:
  virtual ~SetSessionDescriptionObserver() = default;
  virtual void OnSuccess() = 0;
  virtual void OnFailure(const std::string& error) = 0;
};

// ---- constraints --------------------------------------------------------------

class MediaConstraintsInterface {
 public:
  struct Constraint {
    std::string key;
    std::string value;
  };
  using Constraints = std::vector<Constraint>;

  // "true": our own offers ask for video when we send none (a receive-only
  // line with the codecs we can decode). Answers receive whatever video the
  // offer sends, whatever this says.
  static constexpr const char kOfferToReceiveVideo[] = "OfferToReceiveVideo";

  virtual ~MediaConstraintsInterface() = default;
  virtual const Constraints& GetMandatory() const = 0;
  virtual const Constraints& GetOptional() const = 0;

  // The value of `key`: the mandatory list first, then the optional list.
  static bool Find(const MediaConstraintsInterface* constraints, const std::string& key,
                   std::string* value, bool* mandatory);
};

// ---- peer connection ----------------------------------------------------------

class PeerConnectionInterface {
 public:
  using IceServer = rtcengine::IceServer;
  using IceServers = std::vector<IceServer>;

  enum SignalingState {
    kStable,
    kHaveLocalOffer,
    kHaveLocalPrAnswer,
    kHaveRemoteOffer,
    kHaveRemotePrAnswer,
    kClosed,
  };
  enum IceGatheringState { kIceGatheringNew, kIceGatheringGathering, kIceGatheringComplete };
  enum IceConnectionState {
    kIceConnectionNew,
    kIceConnectionChecking,
    kIceConnectionConnected,
    kIceConnectionCompleted,
    kIceConnectionFailed,
    kIceConnectionDisconnected,
    kIceConnectionClosed,
  };
  enum IceTransportsType { kNone, kRelay, kNoHost, kAll };

  struct RTCConfiguration {
    IceServers servers;
    IceTransportsType type = kAll;
    // Also gather on 127.0.0.1 (which the ICE library skips otherwise), and
    // only there: for a supporter on the same machine. Defaults to on when
    // the environment has DESKHELP_RTC_LOOPBACK=1.
    bool loopback_candidates = DefaultLoopbackCandidates();
    static bool DefaultLoopbackCandidates();
    // While the screen is still, send its last picture again: ten times in
    // the first second, then once a second. Off only where each picture
    // the source sends must travel alone (tests).
    bool repeat_still_pictures = true;
  };

  virtual ~PeerConnectionInterface() = default;

  virtual std::vector<std::shared_ptr<MediaStreamInterface>> local_streams() = 0;
  virtual bool AddStream(std::shared_ptr<MediaStreamInterface> stream) = 0;

  virtual void CreateOffer(std::shared_ptr<CreateSessionDescriptionObserver> observer,
                           const MediaConstraintsInterface* constraints) = 0;
  virtual void CreateAnswer(std::shared_ptr<CreateSessionDescriptionObserver> observer,
                            const MediaConstraintsInterface* constraints) = 0;
  // Ownership of `desc` passes to the peer connection. The call returns once
  // the engine has applied or refused the description; the observer hears
  // the outcome afterwards on the signaling thread.
  virtual void SetLocalDescription(std::shared_ptr<SetSessionDescriptionObserver> observer,
                                   SessionDescriptionInterface* desc) = 0;
  virtual void SetRemoteDescription(std::shared_ptr<SetSessionDescriptionObserver> observer,
                                    SessionDescriptionInterface* desc) = 0;
  // False before a remote description is in force, or when the candidate
  // names no m-line of it.
  virtual bool AddIceCandidate(const IceCandidateInterface* candidate) = 0;

  virtual SignalingState signaling_state() = 0;
  virtual IceConnectionState ice_connection_state() = 0;
  // Stops all media and transports; observers hear nothing more.
  virtual void Close() = 0;
};

class PeerConnectionObserver {
 public:
  virtual ~PeerConnectionObserver() = default;
  virtual void OnSignalingChange(PeerConnectionInterface::SignalingState new_state) = 0;
  // The remote peer's video began to arrive: once per remote stream (the id
  // its description gives, else "default"), with a video track per received
  // video line. The track's source delivers each decoded picture as I420 to
  // its sinks on a media thread of the engine, at the rate it arrives, and
  // calls none after Close returns. Close waits for a sink call in progress,
  // so OnFrame must not wait for the engine's threads.
  virtual void OnAddStream(std::shared_ptr<MediaStreamInterface> stream) { (void)stream; }
  virtual void OnRemoveStream(std::shared_ptr<MediaStreamInterface> stream) { (void)stream; }
  virtual void OnDataChannel(std::shared_ptr<DataChannelInterface> data_channel) = 0;
  virtual void OnRenegotiationNeeded() = 0;
  virtual void OnIceConnectionChange(PeerConnectionInterface::IceConnectionState new_state) = 0;
  virtual void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState new_state) = 0;
  // The candidate belongs to the engine; copy what is needed.
  virtual void OnIceCandidate(const IceCandidateInterface* candidate) = 0;
  // The media path failed for good (an element of the media engine
  // stopped with an error, the screen could not be set up for sending, or
  // the peer that received it has gone silent; see peer_liveness.h):
  // the session will not recover and should be closed. Called at most once
  // per peer connection, never after Close. The engine does not close
  // itself; Close may be called from here or from any other thread.
  virtual void OnSessionFailed(const std::string& reason) { (void)reason; }
  // The DTLS handshake is done and the peer's certificate is the one its
  // description named: the verification code of this connection (eight
  // digits, see dtls_identity.h), for both people to compare. At most once
  // per peer connection. A peer whose certificate is not the one named
  // fails the session instead (OnSessionFailed).
  virtual void OnVerificationCode(const std::string& code) { (void)code; }
};

// ---- factory ------------------------------------------------------------------

class PeerConnectionFactoryInterface {
 public:
  virtual ~PeerConnectionFactoryInterface() = default;
  // Null when the configuration is unusable: no server entry with a URL, an
  // empty URL, or a URL that is neither stun:, turn: nor turns:.
  virtual std::shared_ptr<PeerConnectionInterface> CreatePeerConnection(
      const PeerConnectionInterface::RTCConfiguration& configuration,
      const MediaConstraintsInterface* constraints, PeerConnectionObserver* observer) = 0;
  virtual std::shared_ptr<MediaStreamInterface> CreateLocalMediaStream(
      const std::string& label) = 0;
  // The source owns the capturer from here on.
  virtual std::shared_ptr<VideoTrackSourceInterface> CreateVideoSource(
      std::unique_ptr<VideoCapturer> capturer, const MediaConstraintsInterface* constraints) = 0;
  virtual std::shared_ptr<VideoTrackInterface> CreateVideoTrack(
      const std::string& label, std::shared_ptr<VideoTrackSourceInterface> source) = 0;
};

// The factory works on the given threads, which must be started and must
// outlive everything it makes. The network thread runs the media engine's
// loop (also as worker thread); the signaling thread runs every call and
// observer. Null if the media engine is missing a part.
std::shared_ptr<PeerConnectionFactoryInterface> CreatePeerConnectionFactory(
    Thread* network_thread, Thread* worker_thread, Thread* signaling_thread);

// Readies in the background what a session sending a screen of this size
// would otherwise set up between the offer and the first picture (the VP8
// encoder: about 200 ms at 1080p), for a session expected soon. What no
// session takes within two minutes is dropped. Any thread.
void PrepareScreenVideo(int width, int height);
// Drops what PrepareScreenVideo readied: the session will not come, or has
// made its own. Any thread.
void DropPreparedScreenVideo();

// Prepares the media engine once per process and makes the DTLS identity in
// the background, so the first session does not wait for it. Safe to call
// more than once; CleanupSSL waits for the background work.
bool InitializeSSL();
void CleanupSSL();

}  // namespace deskhelp::rtcengine
