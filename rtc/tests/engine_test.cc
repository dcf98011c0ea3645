// The engine's own pieces without a peer: configuration checks, the
// refusals of a peer connection, media failures, the playout delay an
// answer accepts, and the threads a data channel's calls wait for. (Threads,
// description texts and the playout-delay extension itself have files of
// their own in this test program.)
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "rtc/data_channel.h"
#include "rtc/peer_connection_interface.h"
#include "rtc/playout_delay.h"
#include "rtc/screen_vp8_encoder.h"
#include "rtc/tests/outcome.h"
#include "rtc/tests/sample_offer.h"
#include "rtc/tests/synthetic_capturer.h"
#include "rtc/tests/test_support.h"
#include "rtc/thread.h"

namespace deskhelp::rtcengine {
namespace {

// ---- factory and peer connection -------------------------------------------------

class Observer : public PeerConnectionObserver {
 public:
  void OnSignalingChange(PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(std::shared_ptr<DataChannelInterface>) override {}
  void OnRenegotiationNeeded() override {}
  void OnIceConnectionChange(PeerConnectionInterface::IceConnectionState) override {}
  void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const IceCandidateInterface*) override {}
};

using test::Outcome;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitializeSSL());
    network_.Start();
    signaling_.Start();
    factory_ = CreatePeerConnectionFactory(&network_, &network_, &signaling_);
    ASSERT_TRUE(factory_);
  }
  void TearDown() override { factory_.reset(); }

  std::shared_ptr<PeerConnectionInterface> Create(
      const PeerConnectionInterface::IceServers& servers) {
    PeerConnectionInterface::RTCConfiguration configuration;
    configuration.servers = servers;
    return factory_->CreatePeerConnection(configuration, nullptr, &observer_);
  }

  Thread network_{"net"};
  Thread signaling_{"sig"};
  Observer observer_;
  std::shared_ptr<PeerConnectionFactoryInterface> factory_;
};

// What no peer could use is skipped (ice_config_test says what is kept), so
// a bad entry from the server never costs the session.
TEST_F(EngineTest, EveryIceConfigurationMakesAPeerConnection) {
  const PeerConnectionInterface::IceServers cases[] = {
      {},
      {IceServer{{"stun:127.0.0.1:3478"}, "", ""}},
      {IceServer{{"stun:stun.example.org"}, "", ""}},
      {IceServer{{"turn:127.0.0.1:3478?transport=udp"}, "user", "p@ss:word"}},
      {IceServer{{"turns:[::1]:5349"}, "user", "pass"}},
      {IceServer{{}, "user", "pass"}},               // no URL
      {IceServer{{""}, "user", "pass"}},             // empty URL
      {IceServer{{"stun:1.2.3.4", ""}, "", ""}},     // an empty one among others
      {IceServer{{"http://127.0.0.1"}, "", ""}},     // not an ICE URL
      {IceServer{{"stun:"}, "", ""}},                // no host
      {IceServer{{"stun:host:99999"}, "", ""}},      // port
      {IceServer{{"turn:127.0.0.1:3478"}, "", ""}},  // TURN without credentials
  };
  for (const auto& servers : cases) {
    auto pc = Create(servers);
    EXPECT_NE(pc, nullptr) << (servers.empty() || servers[0].urls.empty() ? "(none)"
                                                                          : servers[0].urls[0]);
    if (pc) pc->Close();
  }
  PeerConnectionInterface::RTCConfiguration configuration;
  EXPECT_EQ(factory_->CreatePeerConnection(configuration, nullptr, nullptr), nullptr);
}

TEST_F(EngineTest, RefusalsAreReportedNotFatal) {
  auto pc = Create({IceServer{{"stun:127.0.0.1:3478"}, "", ""}});
  ASSERT_TRUE(pc);
  auto candidate =
      CreateIceCandidate("0", 0, "candidate:1 1 udp 2122194687 127.0.0.1 5 typ host", nullptr);
  ASSERT_TRUE(candidate);

  // A candidate before any remote description.
  EXPECT_FALSE(pc->AddIceCandidate(candidate.get()));
  EXPECT_FALSE(pc->AddIceCandidate(nullptr));

  // An answer with no offer of ours: refused by the engine.
  {
    auto outcome = std::make_shared<Outcome>();
    pc->SetRemoteDescription(outcome,
                             CreateSessionDescription("answer", kOffer, nullptr).release());
    std::string error;
    EXPECT_FALSE(outcome->Wait(&error));
    EXPECT_FALSE(error.empty());
  }
  // A null description.
  {
    auto outcome = std::make_shared<Outcome>();
    pc->SetRemoteDescription(outcome, nullptr);
    EXPECT_FALSE(outcome->Wait());
  }
  // An answer with nothing to answer.
  {
    auto outcome = std::make_shared<Outcome>();
    pc->CreateAnswer(outcome, nullptr);
    std::string error;
    EXPECT_FALSE(outcome->Wait(&error));
    EXPECT_FALSE(error.empty());
  }
  // After a good offer, candidates must name one of its m-lines.
  {
    auto outcome = std::make_shared<Outcome>();
    pc->SetRemoteDescription(outcome, CreateSessionDescription("offer", kOffer, nullptr).release());
    std::string error;
    ASSERT_TRUE(outcome->Wait(&error)) << error;
  }
  EXPECT_TRUE(pc->AddIceCandidate(candidate.get()));
  const char kCand[] = "candidate:1 1 udp 2122194687 127.0.0.1 5 typ host";
  EXPECT_TRUE(pc->AddIceCandidate(CreateIceCandidate("", 1, kCand, nullptr).get()));
  EXPECT_FALSE(pc->AddIceCandidate(CreateIceCandidate("", 2, kCand, nullptr).get()));
  EXPECT_FALSE(pc->AddIceCandidate(CreateIceCandidate("7", 0, kCand, nullptr).get()));
  {
    auto outcome = std::make_shared<Outcome>();
    pc->CreateAnswer(outcome, nullptr);
    std::string error;
    ASSERT_TRUE(outcome->Wait(&error)) << error;
    ASSERT_TRUE(outcome->created);
    EXPECT_EQ(outcome->created->type(), "answer");
  }

  // A closed connection refuses everything, through the same paths.
  pc->Close();
  EXPECT_EQ(pc->signaling_state(), PeerConnectionInterface::kClosed);
  EXPECT_FALSE(pc->AddIceCandidate(candidate.get()));
  {
    auto outcome = std::make_shared<Outcome>();
    pc->CreateOffer(outcome, nullptr);
    EXPECT_FALSE(outcome->Wait());
  }
  {
    auto outcome = std::make_shared<Outcome>();
    pc->SetRemoteDescription(outcome, CreateSessionDescription("offer", kOffer, nullptr).release());
    EXPECT_FALSE(outcome->Wait());
  }
  EXPECT_FALSE(pc->AddStream(factory_->CreateLocalMediaStream("stream_label")));
}

TEST_F(EngineTest, StreamsAreKeptOncePerId) {
  auto pc = Create({});
  ASSERT_TRUE(pc);
  auto stream = factory_->CreateLocalMediaStream("stream_label");
  EXPECT_EQ(stream->id(), "stream_label");
  EXPECT_TRUE(pc->AddStream(stream));
  EXPECT_FALSE(pc->AddStream(factory_->CreateLocalMediaStream("stream_label")));
  ASSERT_EQ(pc->local_streams().size(), 1u);
  EXPECT_EQ(pc->local_streams()[0], stream);
  EXPECT_EQ(factory_->CreateVideoSource(nullptr, nullptr), nullptr);
  EXPECT_EQ(factory_->CreateVideoTrack("video_label", nullptr), nullptr);
}

// ---- media failures --------------------------------------------------------------

using test::LogRecorder;
using test::MissingElement;
using test::SyntheticCapturer;
using test::ThreadBlocker;

// kOffer with H.264 as the only video codec.
std::string H264OnlyOffer() {
  std::string sdp = kOffer;
  const auto erase = [&](const std::string& text) {
    const size_t at = sdp.find(text);
    if (at != std::string::npos) sdp.erase(at, text.size());
  };
  erase("a=rtpmap:96 VP8/90000\r\n");
  const std::string line = "m=video 9 UDP/TLS/RTP/SAVPF 96 102";
  sdp.replace(sdp.find(line), line.size(), "m=video 9 UDP/TLS/RTP/SAVPF 102");
  return sdp;
}

// Records the session failures reported, and whether every observer call
// came on the signaling thread.
class FailureObserver : public Observer {
 public:
  explicit FailureObserver(Thread* signaling) : signaling_(signaling) {}
  void OnSessionFailed(const std::string& reason) override {
    std::lock_guard lock(mutex_);
    reasons_.push_back(reason);
    on_signaling_thread_ = on_signaling_thread_ && signaling_->IsCurrent();
    cv_.notify_all();
  }
  // The first reason reported, or "" if none came in time.
  std::string WaitForFailure() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !reasons_.empty(); });
    return reasons_.empty() ? "" : reasons_[0];
  }
  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }
  bool on_signaling_thread() {
    std::lock_guard lock(mutex_);
    return on_signaling_thread_;
  }

 private:
  Thread* const signaling_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> reasons_;
  bool on_signaling_thread_ = true;
};

class MediaFailureTest : public EngineTest {
 protected:
  std::shared_ptr<PeerConnectionInterface> CreateWithScreen(
      FailureObserver* observer, int width, int height,
      std::unique_ptr<SyntheticCapturer> capturer = nullptr) {
    PeerConnectionInterface::RTCConfiguration configuration;
    auto pc = factory_->CreatePeerConnection(configuration, nullptr, observer);
    if (!pc) return nullptr;
    auto stream = factory_->CreateLocalMediaStream("stream_label");
    if (!capturer) capturer = std::make_unique<SyntheticCapturer>(width, height);
    auto source = factory_->CreateVideoSource(std::move(capturer), nullptr);
    stream->AddTrack(factory_->CreateVideoTrack("video_label", source));
    return pc->AddStream(stream) ? pc : nullptr;
  }

  // Takes an offer of H.264 alone and applies its own answer.
  void AnswerH264Offer(PeerConnectionInterface* pc) {
    auto set = std::make_shared<Outcome>();
    pc->SetRemoteDescription(set,
                             CreateSessionDescription("offer", H264OnlyOffer(), nullptr).release());
    std::string error;
    ASSERT_TRUE(set->Wait(&error)) << error;
    auto created = std::make_shared<Outcome>();
    pc->CreateAnswer(created, nullptr);
    ASSERT_TRUE(created->Wait(&error)) << error;
    auto applied = std::make_shared<Outcome>();
    pc->SetLocalDescription(applied, created->created.release());
    ASSERT_TRUE(applied->Wait(&error)) << error;
  }

  // Returns once every task queued on the signaling thread so far has run.
  void FlushSignaling() {
    signaling_.Invoke([] {});
  }
};

// A screen the engine cannot send fails the description that would carry
// it, and the session once; later descriptions fail the same way.
TEST_F(MediaFailureTest, VideoBranchThatCannotBeBuiltFailsTheDescription) {
  const struct Case {
    const char* name;
    std::string remote_offer;  // "" for the host's own offer
    const char* missing;
  } cases[] = {
      {"answer with H.264", H264OnlyOffer(), "x264enc"},
      {"answer with VP8", kOffer, kScreenVp8Encoder},
      {"own offer", "", "x264enc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailureObserver observer(&signaling_);
    LogRecorder log;
    auto pc = CreateWithScreen(&observer, 64, 48);
    ASSERT_TRUE(pc);
    MissingElement missing(c.missing);
    ASSERT_TRUE(missing.removed());
    if (!c.remote_offer.empty()) {
      auto set = std::make_shared<Outcome>();
      pc->SetRemoteDescription(
          set, CreateSessionDescription("offer", c.remote_offer, nullptr).release());
      std::string error;
      ASSERT_TRUE(set->Wait(&error)) << error;
    }
    auto created = std::make_shared<Outcome>();
    if (c.remote_offer.empty()) {
      pc->CreateOffer(created, nullptr);
    } else {
      pc->CreateAnswer(created, nullptr);
    }
    std::string error;
    EXPECT_FALSE(created->Wait(&error));
    EXPECT_NE(error.find(c.missing), std::string::npos) << error;
    EXPECT_FALSE(created->created);

    const std::string reason = observer.WaitForFailure();
    EXPECT_NE(reason.find(c.missing), std::string::npos) << reason;
    auto again = std::make_shared<Outcome>();
    pc->CreateOffer(again, nullptr);
    EXPECT_FALSE(again->Wait(&error));
    EXPECT_NE(error.find(c.missing), std::string::npos) << error;
    FlushSignaling();
    EXPECT_EQ(observer.reasons().size(), 1u);
    EXPECT_TRUE(observer.on_signaling_thread());
    EXPECT_GE(log.Count(log::Severity::ERROR, "Media engine: "), 1);
    pc->Close();
  }
}

// A source that knows its size states it before its first frame, and the
// encoder sets itself up while that frame is still being made (libvpx takes
// about 200 ms at 1080p). Seen here by a size the encoder refuses, from a
// source that sends no frame at all: the encoder's error still comes.
TEST_F(MediaFailureTest, EncoderIsSetUpFromTheSizeHintBeforeTheFirstFrame) {
  FailureObserver observer(&signaling_);
  auto capturer = std::make_unique<SyntheticCapturer>(64, 48);
  capturer->SetSizeHint(16392, 16);
  capturer->SetOnDemand();  // and never changes
  auto pc = CreateWithScreen(&observer, 0, 0, std::move(capturer));
  ASSERT_TRUE(pc);
  ASSERT_NO_FATAL_FAILURE(AnswerH264Offer(pc.get()));
  const std::string reason = observer.WaitForFailure();
  EXPECT_EQ(reason.rfind("x264enc", 0), 0u) << "no encoder error without a frame: " << reason;
  pc->Close();
}

// An encoder that stops with an error (x264 takes no picture this wide)
// fails the session once, however many errors the pipeline posts, and the
// error is logged as one.
TEST_F(MediaFailureTest, EncoderErrorFailsTheSessionOnce) {
  FailureObserver observer(&signaling_);
  LogRecorder log;
  auto pc = CreateWithScreen(&observer, 16392, 16);
  ASSERT_TRUE(pc);
  ASSERT_NO_FATAL_FAILURE(AnswerH264Offer(pc.get()));

  const std::string reason = observer.WaitForFailure();
  EXPECT_EQ(reason.rfind("x264enc", 0), 0u) << reason;
  // The encoder posts an error on each try to start, and frames keep
  // coming: every error is logged, the session fails once.
  EXPECT_TRUE(log.WaitFor("Media engine: x264enc", 2, std::chrono::seconds(10)));
  FlushSignaling();
  EXPECT_EQ(observer.reasons().size(), 1u);
  EXPECT_TRUE(observer.on_signaling_thread());
  const auto records = log.Matching("Media engine: x264enc");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].severity, log::Severity::ERROR);
  // The engine leaves closing to its owner.
  EXPECT_NE(pc->signaling_state(), PeerConnectionInterface::kClosed);
  pc->Close();
  // Nothing is reported after Close.
  FlushSignaling();
  EXPECT_EQ(observer.reasons().size(), 1u);
}

// ---- the playout-delay header extension in an answer -----------------------------

// kOffer with header extensions on its video line as Chromium offers them.
std::string OfferWithExtensions(const std::string& offer) {
  std::string sdp = offer;
  const std::string mid = "a=mid:0\r\n";
  sdp.insert(sdp.find(mid) + mid.size(),
             "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
             "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n");
  return sdp;
}

// The answer accepts the offered playout-delay extension under the offer's
// id, with either codec; an offer without it gets none.
TEST_F(MediaFailureTest, AnswerAcceptsTheOfferedPlayoutDelay) {
  const struct Case {
    const char* name;
    std::string offer;
    bool expected;
  } cases[] = {
      {"VP8", OfferWithExtensions(kOffer), true},
      {"H.264", OfferWithExtensions(H264OnlyOffer()), true},
      {"not offered", kOffer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailureObserver observer(&signaling_);
    auto pc = CreateWithScreen(&observer, 64, 48);
    ASSERT_TRUE(pc);
    auto set = std::make_shared<Outcome>();
    pc->SetRemoteDescription(set, CreateSessionDescription("offer", c.offer, nullptr).release());
    std::string error;
    ASSERT_TRUE(set->Wait(&error)) << error;
    auto created = std::make_shared<Outcome>();
    pc->CreateAnswer(created, nullptr);
    ASSERT_TRUE(created->Wait(&error)) << error;
    std::string answer;
    created->created->ToString(&answer);
    const std::string video = answer.substr(0, answer.find("m=application"));
    EXPECT_EQ(video.find(std::string("a=extmap:6 ") + kPlayoutDelayUri) != std::string::npos,
              c.expected)
        << answer;
    pc->Close();
  }
}

// ---- data channels -----------------------------------------------------------------

// A data channel of a webrtcbin of the test's own, never negotiated: enough
// to see which threads its calls wait for.
class DataChannelThreadsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    network_.Invoke([&] {
      pipeline_ = gst_pipeline_new(nullptr);
      GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
      gst_bin_add(GST_BIN(pipeline_), webrtc);
      gst_element_set_state(pipeline_, GST_STATE_PLAYING);
      webrtc_ = webrtc;
    });
  }
  void TearDown() override {
    network_.Invoke([&] {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    });
    EngineTest::TearDown();
  }

  // A channel once the signaling thread has announced it.
  std::shared_ptr<DataChannel> MakeChannel(const char* label) {
    auto announced = std::make_shared<std::promise<void>>();
    auto channel = network_.Invoke([&] {
      GstWebRTCDataChannel* raw = nullptr;
      g_signal_emit_by_name(webrtc_, "create-data-channel", label, nullptr, &raw);
      if (!raw) return std::shared_ptr<DataChannel>();
      auto made = DataChannel::Create(
          raw, &signaling_, &network_,
          [announced](std::shared_ptr<DataChannel>) { announced->set_value(); });
      g_object_unref(raw);
      return made;
    });
    if (channel) announced->get_future().wait();
    return channel;
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
};

struct SilentObserver : DataChannelObserver {
  void OnStateChange() override {}
  void OnMessage(const DataBuffer&) override {}
};

// Every call returns while the engine thread it might wait for is held in
// a task; made from a thread of the test's own and from the engine's
// threads themselves.
TEST_F(DataChannelThreadsTest, CallsNeverWaitForABlockedEngineThread) {
  const struct Case {
    const char* name;
    Thread* caller;  // null: a thread of the test's own
    Thread* blocked;
  } cases[] = {
      {"signaling blocked", nullptr, &signaling_},
      {"network blocked", nullptr, &network_},
      {"from signaling, network blocked", &signaling_, &network_},
      {"from network, signaling blocked", &network_, &signaling_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = MakeChannel(c.name);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->label(), c.name);
    SilentObserver observer;
    std::promise<bool> sent;
    auto calls = [&] {
      channel->RegisterObserver(&observer);
      // Never opened: refused, but without waiting.
      const bool accepted =
          channel->Send(DataBuffer("text")) || channel->Send(DataBuffer("bytes", true));
      (void)channel->state();
      (void)channel->buffered_amount();
      channel->UnregisterObserver();
      channel->Close();
      sent.set_value(accepted);
    };
    ThreadBlocker blocker(*c.blocked);
    std::thread own;
    if (c.caller) {
      c.caller->Post(calls);
    } else {
      own = std::thread(calls);
    }
    auto result = sent.get_future();
    const bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "a call waited for the blocked thread";
    blocker.Release();
    if (own.joinable()) own.join();
    EXPECT_FALSE(result.get());
    EXPECT_EQ(channel->state(), DataChannelInterface::kConnecting);
  }
}

// Once Close is called, Send refuses at once, before the network thread
// has even started closing the channel.
TEST_F(DataChannelThreadsTest, SendAfterCloseIsRefused) {
  auto channel = MakeChannel("closing");
  ASSERT_TRUE(channel);
  ThreadBlocker network_blocked(network_);
  auto refused = std::async(std::launch::async, [&] {
    channel->Close();
    return !channel->Send(DataBuffer("late"));
  });
  const bool returned = refused.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Close or Send waited for the network thread";
  network_blocked.Release();
  EXPECT_TRUE(refused.get());
  EXPECT_EQ(channel->buffered_amount(), 0u);
}

// The DTLS warm-up thread is joined before the process ends.
class SslEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { CleanupSSL(); }
};
const auto* const ssl_environment = ::testing::AddGlobalTestEnvironment(new SslEnvironment);

}  // namespace
}  // namespace deskhelp::rtcengine
