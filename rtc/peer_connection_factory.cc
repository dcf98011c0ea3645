// The engine's entry points: the factory that makes peer connections, and
// the process-wide start of GStreamer with the warm-up that keeps its first
// costs off the first session.
#include <gst/gst.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "rtc/frame_feeder.h"
#include "rtc/ice_config.h"
#include "rtc/media_internal.h"
#include "rtc/peer_connection.h"
#include "rtc/peer_connection_interface.h"
#include "rtc/playout_delay.h"
#include "rtc/screen_vp8_encoder.h"

namespace deskhelp::rtcengine {
namespace {

std::once_flag engine_once;
bool engine_ready = false;

// The elements a session is built from, which the engine will not start
// without; and others webrtcbin makes inside itself, loaded ahead too.
constexpr const char* kRequiredElements[] = {
    "webrtcbin",  "nicesrc", "dtlsdec",    "sctpenc",         "appsrc",   "queue",
    "capsfilter", "x264enc", "rtph264pay", kScreenVp8Encoder, "rtpvp8pay"};
constexpr const char* kInnerElements[] = {"srtpenc", "srtpdec", "nicesink", "sctpdec",
                                          "rtpstorage"};

bool EnsureEngine() {
  std::call_once(engine_once, [] {
    gst_init(nullptr, nullptr);
    bool ok = true;
    // Our own element: a failed registration shows as a missing element.
    RegisterScreenVp8Encoder();
    for (const char* name : kRequiredElements) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (!factory) {
        DH_LOG(ERROR) << "Media engine: GStreamer element " << name << " is missing";
        ok = false;
        continue;
      }
      gst_object_unref(factory);
    }
    if (!RegisterPlayoutDelayExtension())
      DH_LOG(WARNING) << "Media engine: the playout-delay header extension cannot be registered";
    engine_ready = ok;
  });
  return engine_ready;
}

// Loads, on a thread of its own and once per process, the elements a
// session is made of (see InitializeSSL), and owns that thread. It lives
// from the first InitializeSSL to the end of the process; CleanupSSL joins
// the thread. A process that skips CleanupSSL joins it here at exit, when
// the object is destroyed: a joinable std::thread destroyed would end the
// process in std::terminate, and the wait is at most the rest of the
// warm-up (tens of milliseconds). The thread uses no static object that
// exit destroys, so those destroyed before this one are not in its way.
class EngineWarmUp {
 public:
  static EngineWarmUp& Instance() {
    static EngineWarmUp warm_up;
    return warm_up;
  }

  ~EngineWarmUp() { Join(); }

  // The first call starts the thread; later ones do nothing.
  void Start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    // The DTLS elements share one process-wide identity made when the first
    // of them is created; making it here keeps it off the first session. So
    // does loading the other elements a session uses: the first webrtcbin
    // and SRTP elements of a process cost 20-35 ms each to load.
    thread_ = std::thread([] {
      const auto load = [](const auto& names) {
        for (const char* name : names) {
          GstElement* element = gst_element_factory_make(name, nullptr);
          if (element) gst_object_unref(element);
        }
      };
      load(kRequiredElements);
      load(kInnerElements);
    });
  }

  // Waits for the thread, if it runs. It is not started again.
  void Join() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  EngineWarmUp() = default;

  std::mutex mutex_;
  std::thread thread_;
  bool started_ = false;
};

// ---- the factory -----------------------------------------------------------------

class PeerConnectionFactory : public PeerConnectionFactoryInterface {
 public:
  PeerConnectionFactory(Thread* network, Thread* signaling)
      : network_(network), signaling_(signaling) {}

  std::shared_ptr<PeerConnectionInterface> CreatePeerConnection(
      const PeerConnectionInterface::RTCConfiguration& configuration,
      const MediaConstraintsInterface* constraints, PeerConnectionObserver* observer) override {
    return signaling_->Invoke([&]() -> std::shared_ptr<PeerConnectionInterface> {
      IceSettings ice;
      if (!observer) return nullptr;
      ConvertIceServers(configuration.servers, &ice);
      std::string receive;
      const bool offer_to_receive_video =
          MediaConstraintsInterface::Find(
              constraints, MediaConstraintsInterface::kOfferToReceiveVideo, &receive, nullptr) &&
          receive == "true";
      auto connection =
          std::make_shared<PeerConnection>(signaling_, network_, observer, offer_to_receive_video);
      if (!connection->Initialize(configuration, ice)) {
        connection->Close();
        return nullptr;
      }
      return connection;
    });
  }

  std::shared_ptr<MediaStreamInterface> CreateLocalMediaStream(const std::string& label) override {
    return std::make_shared<MediaStream>(label);
  }

  std::shared_ptr<VideoTrackSourceInterface> CreateVideoSource(
      std::unique_ptr<VideoCapturer> capturer, const MediaConstraintsInterface*) override {
    if (!capturer) return nullptr;
    return std::make_shared<VideoSource>(std::move(capturer));
  }

  std::shared_ptr<VideoTrackInterface> CreateVideoTrack(
      const std::string& label, std::shared_ptr<VideoTrackSourceInterface> source) override {
    if (!source) return nullptr;
    return std::make_shared<VideoTrack>(label, std::move(source));
  }

 private:
  Thread* const network_;
  Thread* const signaling_;
};

}  // namespace

bool MediaConstraintsInterface::Find(const MediaConstraintsInterface* constraints,
                                     const std::string& key, std::string* value, bool* mandatory) {
  if (!constraints) return false;
  for (bool from_mandatory : {true, false}) {
    const Constraints& list =
        from_mandatory ? constraints->GetMandatory() : constraints->GetOptional();
    for (const Constraint& constraint : list) {
      if (constraint.key != key) continue;
      if (value) *value = constraint.value;
      if (mandatory) *mandatory = from_mandatory;
      return true;
    }
  }
  return false;
}

std::shared_ptr<PeerConnectionFactoryInterface> CreatePeerConnectionFactory(
    Thread* network_thread, Thread* worker_thread, Thread* signaling_thread) {
  (void)worker_thread;  // the network thread's loop does the media work too
  if (!network_thread || !signaling_thread || !EnsureEngine()) return nullptr;
  InitializeSSL();
  return std::make_shared<PeerConnectionFactory>(network_thread, signaling_thread);
}

void PrepareScreenVideo(int width, int height) {
  PrepareScreenVp8Encoder(SentSize(width), SentSize(height));
}

void DropPreparedScreenVideo() { DropPreparedScreenVp8Encoder(); }

bool InitializeSSL() {
  if (!EnsureEngine()) return false;
  EngineWarmUp::Instance().Start();
  return true;
}

void CleanupSSL() { EngineWarmUp::Instance().Join(); }

}  // namespace deskhelp::rtcengine
