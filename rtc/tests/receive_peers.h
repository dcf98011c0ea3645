// The receiving tests' helpers: the one outcome of a create or set call, a
// sink that counts and keeps pictures, a peer connection with its
// observer, the count of live GStreamer objects, and SDP lookups. Each test
// file of the program gets its own copy; only receive_test.cc counts live
// objects (the count registers a GStreamer tracer type once a process).
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "rtc/peer_connection_interface.h"
#include "rtc/remote_video.h"
#include "rtc/tests/outcome.h"
#include "rtc/tests/synthetic_capturer.h"
#include "rtc/tests/test_support.h"
#include "rtc/thread.h"

namespace deskhelp::rtcengine {
namespace {

using test::MissingElement;
using test::SyntheticCapturer;

constexpr auto kPatience = std::chrono::seconds(30);

// ---- helpers -----------------------------------------------------------------------

using test::Outcome;

// Counts the pictures a sink gets, with the sizes seen and the last
// picture's pixel values, and notes a call after the test said "closed".
class FrameSink : public VideoSinkInterface {
 public:
  void OnFrame(const VideoFrame& frame) override {
    std::lock_guard lock(mutex_);
    if (closed_) ++late_;
    ++count_;
    sizes_[{frame.width(), frame.height()}]++;
    last_ = frame.buffer();
    cv_.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return count_ >= count; });
  }
  void MarkClosed() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  int late() {
    std::lock_guard lock(mutex_);
    return late_;
  }
  // "WxH:n" for each size seen.
  std::string Sizes() {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    for (const auto& [size, n] : sizes_) out << size.first << "x" << size.second << ":" << n << " ";
    return out.str();
  }
  std::shared_ptr<I420Buffer> last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  int late_ = 0;
  bool closed_ = false;
  std::map<std::pair<int, int>, int> sizes_;
  std::shared_ptr<I420Buffer> last_;
};

// One end: its observer relays its candidates to the other end, holding
// them until that end has a remote description, and puts a FrameSink on
// every remote video track it is told of.
class Peer : public PeerConnectionObserver {
 public:
  explicit Peer(Thread* signaling) : signaling_(signaling) {}
  ~Peer() override { Release(); }

  void Attach(std::shared_ptr<PeerConnectionInterface> pc) {
    std::lock_guard lock(mutex_);
    pc_ = std::move(pc);
  }
  std::shared_ptr<PeerConnectionInterface> pc() {
    std::lock_guard lock(mutex_);
    return pc_;
  }
  // Drops the connection without Close: its destructor closes it.
  void Release() {
    std::shared_ptr<PeerConnectionInterface> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped = std::move(pc_);
    }
  }
  void set_other(Peer* other) { other_ = other; }

  // Call once this end has the other's description: the candidates the
  // other end held back go in now, later ones at once.
  void RemoteDescriptionSet() {
    signaling_->Invoke([&] {
      remote_set_ = true;
      for (const auto& candidate : other_->held_) Add(candidate.get());
      other_->held_.clear();
    });
  }

  // ---- PeerConnectionObserver, on the signaling thread
  void OnSignalingChange(PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(std::shared_ptr<DataChannelInterface>) override {}
  void OnRenegotiationNeeded() override {}
  void OnIceConnectionChange(PeerConnectionInterface::IceConnectionState) override {}
  void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const IceCandidateInterface* candidate) override {
    CheckThread();
    std::string text;
    candidate->ToString(&text);
    auto copy =
        CreateIceCandidate(candidate->sdp_mid(), candidate->sdp_mline_index(), text, nullptr);
    if (other_->remote_set_) {
      other_->Add(copy.get());
    } else {
      held_.push_back(std::move(copy));
    }
  }
  void OnAddStream(std::shared_ptr<MediaStreamInterface> stream) override {
    CheckThread();
    for (const auto& track : stream->GetVideoTracks()) {
      if (auto source = track->GetSource()) source->AddOrUpdateSink(&sink, 0);
    }
    std::lock_guard lock(mutex_);
    streams_.push_back(std::move(stream));
  }
  void OnSessionFailed(const std::string& reason) override {
    CheckThread();
    std::lock_guard lock(mutex_);
    failures_.push_back(reason);
    cv_.notify_all();
  }

  void OnVerificationCode(const std::string& code) override {
    CheckThread();
    std::lock_guard lock(mutex_);
    codes_.push_back(code);
    cv_.notify_all();
  }
  std::vector<std::string> codes() {
    std::lock_guard lock(mutex_);
    return codes_;
  }
  std::string WaitForCode() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kPatience, [&] { return !codes_.empty(); });
    return codes_.empty() ? "" : codes_[0];
  }

  std::vector<std::shared_ptr<MediaStreamInterface>> streams() {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  std::string WaitForFailure() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kPatience, [&] { return !failures_.empty(); });
    return failures_.empty() ? "" : failures_[0];
  }
  int refused_candidates() const { return refused_; }
  bool off_thread_calls() const { return off_thread_; }

  FrameSink sink;

 private:
  void Add(const IceCandidateInterface* candidate) {
    auto pc = this->pc();
    if (pc && !pc->AddIceCandidate(candidate)) ++refused_;
  }
  void CheckThread() {
    if (!signaling_->IsCurrent()) off_thread_ = true;
  }

  Thread* const signaling_;
  Peer* other_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<PeerConnectionInterface> pc_;
  std::vector<std::shared_ptr<MediaStreamInterface>> streams_;
  std::vector<std::string> failures_;
  std::vector<std::string> codes_;
  // Signaling thread.
  bool remote_set_ = false;
  std::vector<std::unique_ptr<IceCandidateInterface>> held_;
  std::atomic<int> refused_{0};
  std::atomic<bool> off_thread_{false};
};

// Counts the live GStreamer objects that stand for a running session: the
// pipelines, webrtcbin, its ICE agent (which owns the ICE thread), and the
// tasks that own streaming threads.
class LiveObjects {
 public:
  static LiveObjects& Get() {
    static LiveObjects* const instance = new LiveObjects;
    return *instance;
  }
  std::map<std::string, int> Counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  // Waits until the counts are back to `before`.
  bool WaitFor(const std::map<std::string, int>& before) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Counts() != before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  LiveObjects() {
    gst_init(nullptr, nullptr);
    for (const char* name : {"GstPipeline", "GstWebRTCBin", "GstWebRTCNice", "GstTask"})
      counts_[name] = 0;
    const GType type = g_type_register_static_simple(GST_TYPE_TRACER, "DeskhelpTestLiveObjects",
                                                     sizeof(GstTracerClass), nullptr,
                                                     sizeof(GstTracer), nullptr, GTypeFlags(0));
    auto* tracer = static_cast<GstTracer*>(g_object_new(type, nullptr));
    gst_tracing_register_hook(tracer, "object-created", G_CALLBACK(&Created));
    gst_tracing_register_hook(tracer, "object-destroyed", G_CALLBACK(&Destroyed));
  }
  static void Created(GObject*, GstClockTime, GstObject* object) { Get().Change(object, 1); }
  static void Destroyed(GObject*, GstClockTime, GstObject* object) { Get().Change(object, -1); }
  void Change(GstObject* object, int delta) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(G_OBJECT_TYPE_NAME(object));
    if (it != counts_.end()) it->second += delta;
  }

  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

// The m-line of `kind` ("video", "application") in an SDP text, up to the
// next m-line.
inline std::string MediaSection(const std::string& sdp, const std::string& kind) {
  const size_t at = sdp.find("m=" + kind + " ");
  if (at == std::string::npos) return "";
  const size_t end = sdp.find("\r\nm=", at);
  return sdp.substr(at, end == std::string::npos ? std::string::npos : end - at + 2);
}

inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace
}  // namespace deskhelp::rtcengine
