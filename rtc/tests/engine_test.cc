// The engine's own pieces without a peer: threads, description and candidate
// parsing, configuration checks, the refusals of a peer connection, media
// failures, the playout-delay extension, and the threads a data channel's
// calls wait for.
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
#include "rtc/tests/synthetic_capturer.h"
#include "rtc/tests/test_support.h"
#include "rtc/thread.h"

namespace deskhelp::rtcengine {
namespace {

// ---- threads --------------------------------------------------------------------

TEST(ThreadTest, InvokeRunsOnTheThreadAndWaits) {
  Thread thread("test");
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start());
  EXPECT_FALSE(thread.IsCurrent());
  const std::thread::id caller = std::this_thread::get_id();
  const std::thread::id ran_on = thread.Invoke([] { return std::this_thread::get_id(); });
  EXPECT_NE(ran_on, caller);
  EXPECT_TRUE(thread.Invoke([&] { return thread.IsCurrent() && Thread::Current() == &thread; }));
  // On its own thread Invoke runs at once instead of waiting for itself.
  EXPECT_EQ(thread.Invoke([&] { return thread.Invoke([] { return 7; }); }), 7);
}

TEST(ThreadTest, TasksRunInOrderFromManyThreads) {
  Thread thread("test");
  thread.Start();
  std::vector<int> seen;  // touched on `thread` only
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) thread.Post([&seen, v = p * 1000 + i] { seen.push_back(v); });
    });
  }
  for (auto& t : posters) t.join();
  const std::vector<int> result = thread.Invoke([&] { return seen; });
  ASSERT_EQ(result.size(), 800u);
  // Each poster's tasks keep their order.
  std::vector<int> last(4, -1);
  for (int v : result) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(ThreadTest, StopDropsPendingTasksAndWakesWaiters) {
  auto thread = std::make_unique<Thread>("test");
  thread->Start();
  std::mutex mutex;
  std::condition_variable cv;
  bool blocked = false, release = false;
  thread->Post([&] {
    std::unique_lock lock(mutex);
    blocked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return blocked; });
  }
  std::atomic<bool> ran{false};
  std::atomic<bool> invoke_returned{false};
  int invoke_result = -1;
  std::thread waiter([&] {
    invoke_result = thread->Invoke([&] {
      ran = true;
      return 5;
    });
    invoke_returned = true;
  });
  // Most often the waiter's task is queued by now; if not, Invoke finds the
  // queue closed, which the checks below accept as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto queue = thread->queue();
  std::thread stopper([&] { thread->Stop(); });
  // The blocked task is released only once Stop has closed the queue, so
  // the waiter's task cannot run, however slowly the stopper starts.
  while (queue->Post([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  waiter.join();
  EXPECT_TRUE(invoke_returned);
  EXPECT_FALSE(ran);
  EXPECT_EQ(invoke_result, 0);
  // The queue outlives its thread but takes nothing more.
  EXPECT_FALSE(queue->Post([] {}));
  EXPECT_EQ(thread->Invoke([] { return 9; }), 0);
  thread.reset();
  EXPECT_FALSE(queue->Post([] {}));
}

// ---- descriptions and candidates ------------------------------------------------

const char kOffer[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "3B:7C:63:9A:11:52:0E:8D:62:29:5C:61:91:7F:23:9A:7E:A3:1C:BE:0D:40:FE:3B:22:A5:B1:57:6C:BF:8E:"
    "44\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=rtcp-mux\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=candidate:1 1 udp 2122194687 127.0.0.1 54705 typ host generation 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "3B:7C:63:9A:11:52:0E:8D:62:29:5C:61:91:7F:23:9A:7E:A3:1C:BE:0D:40:FE:3B:22:A5:B1:57:6C:BF:8E:"
    "44\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n";

TEST(SessionDescriptionTest, AcceptsAWellFormedOffer) {
  SdpParseError error;
  // LF-only line ends are accepted and written back as CRLF.
  std::string lf = kOffer;
  for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
  auto desc = CreateSessionDescription("offer", lf, &error);
  ASSERT_TRUE(desc) << error.description;
  EXPECT_EQ(desc->type(), "offer");
  std::string text;
  ASSERT_TRUE(desc->ToString(&text));
  EXPECT_EQ(text, kOffer);
  EXPECT_EQ(desc->mids(), (std::vector<std::string>{"0", "1"}));
  for (const char* type : {"answer", "pranswer"}) {
    EXPECT_TRUE(CreateSessionDescription(type, kOffer, nullptr)) << type;
  }
}

TEST(SessionDescriptionTest, UnknownTypeIsRefusedWithAnEmptyRecord) {
  for (const char* type : {"", "offer-loopback", "OFFER", "rollback", "42", "true"}) {
    SdpParseError error{"stale", "stale"};
    EXPECT_FALSE(CreateSessionDescription(type, kOffer, &error)) << type;
    EXPECT_EQ(error.line, "") << type;
    EXPECT_EQ(error.description, "") << type;
  }
}

TEST(SessionDescriptionTest, MalformedSdpIsRefusedWithTheLine) {
  const std::string o = "o=- 1 2 IN IP4 127.0.0.1\r\n";
  struct Case {
    std::string sdp;
    std::string line;
  } cases[] = {
      {"", ""},
      {"garbage", "garbage"},
      {"v=1\r\n" + o + "s=-\r\nt=0 0\r\n", "v=1"},
      {"v=0\r\n" + o + "s=-\r\nt=0 0\r\nnot a line\r\n", "not a line"},
      {"v=0\r\n" + o + "s=-\r\nt=0 0\r\nX=upper\r\n", "X=upper"},
      {"v=0\r\no=- x 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", "o=- x 2 IN IP4 127.0.0.1"},
      {"v=0\r\n" + o + "s=-\r\nm=video 9 RTP/AVP 96\r\n", "m=video 9 RTP/AVP 96"},
      {"v=0\r\n" + o + "s=-\r\nt=0 0\r\nm=video port RTP/AVP 96\r\n", "m=video port RTP/AVP 96"},
      {"v=0\r\n" + o + "s=-\r\nt=0 0\r\nm=video 9 RTP/AVP\r\n", "m=video 9 RTP/AVP"},
      {"v=0\r\n" + o +
           "s=-\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\na=candidate:1 1 udp x 1.2.3.4 5 typ host\r\n",
       "a=candidate:1 1 udp x 1.2.3.4 5 typ host"},
      {"v=0\r\n" + o + "t=0 0\r\n", ""},
  };
  for (const Case& c : cases) {
    SdpParseError error;
    EXPECT_FALSE(CreateSessionDescription("offer", c.sdp, &error)) << c.sdp;
    EXPECT_EQ(error.line, c.line) << c.sdp;
    EXPECT_FALSE(error.description.empty()) << c.sdp;
  }
}

TEST(IceCandidateTest, ParsesAndWritesBackCandidates) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"candidate:1735183330 1 udp 2122194687 127.0.0.1 54705 typ host generation 0 ufrag FF9+",
       "candidate:1735183330 1 udp 2122194687 127.0.0.1 54705 typ host generation 0 ufrag FF9+"},
      {"a=candidate:2 1 TCP 1518214911 127.0.0.1 9 typ host tcptype active\r\n",
       "candidate:2 1 TCP 1518214911 127.0.0.1 9 typ host tcptype active"},
      {"candidate:3 1 udp 41885439 127.0.0.1 50001 typ relay raddr 0.0.0.0 rport 0",
       "candidate:3 1 udp 41885439 127.0.0.1 50001 typ relay raddr 0.0.0.0 rport 0"},
  };
  for (const Case& c : cases) {
    SdpParseError error;
    auto candidate = CreateIceCandidate("0", 0, c.in, &error);
    ASSERT_TRUE(candidate) << c.in << ": " << error.description;
    std::string text;
    ASSERT_TRUE(candidate->ToString(&text));
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(candidate->sdp_mid(), "0");
    EXPECT_EQ(candidate->sdp_mline_index(), 0);
  }
}

TEST(IceCandidateTest, RefusesMalformedCandidates) {
  for (const char* bad : {
           "",
           "hello",
           "candidate:",
           "candidate:1 1 udp 2122194687 127.0.0.1 54705",            // no type
           "candidate:1 1 sctp 2122194687 127.0.0.1 54705 typ host",  // transport
           "candidate:1 0 udp 2122194687 127.0.0.1 54705 typ host",   // component 0
           "candidate:1 1 udp -5 127.0.0.1 54705 typ host",           // priority
           "candidate:1 1 udp 2122194687 127.0.0.1 70000 typ host",   // port
           "candidate:1 1 udp 2122194687 127.0.0.1 54705 type host",  // keyword
           "candidate:1 1 udp 2122194687 127.0.0.1 54705 typ local",  // type
           "candidate:1 1 udp 2122194687 127.0.0.1 54705 typ host generation",
           "candidate:1 1 udp 2122194687 127.0.0.1 54705 typ srflx raddr 1.2.3.4 rport x",
       }) {
    SdpParseError error;
    EXPECT_FALSE(CreateIceCandidate("0", 0, bad, &error)) << bad;
    EXPECT_FALSE(error.description.empty()) << bad;
  }
  SdpParseError error;
  EXPECT_FALSE(CreateIceCandidate("0", -1, "candidate:1 1 udp 1 127.0.0.1 5 typ host", &error));
}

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

// Waits for the one outcome of a create or set call.
class Outcome : public CreateSessionDescriptionObserver, public SetSessionDescriptionObserver {
 public:
  void OnSuccess(SessionDescriptionInterface* desc) override {
    created.reset(desc);
    Finish(true, "");
  }
  void OnSuccess() override { Finish(true, ""); }
  void OnFailure(const std::string& error) override { Finish(false, error); }

  // True for success; false for failure or no outcome in time.
  bool Wait(std::string* error = nullptr) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; })) {
      if (error) *error = "no outcome";
      return false;
    }
    if (error) *error = error_;
    return ok_;
  }
  std::unique_ptr<SessionDescriptionInterface> created;

 private:
  void Finish(bool ok, std::string error) {
    std::lock_guard lock(mutex_);
    done_ = true;
    ok_ = ok;
    error_ = std::move(error);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  std::string error_;
};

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

TEST_F(EngineTest, ConfigurationChecks) {
  struct Case {
    PeerConnectionInterface::IceServers servers;
    bool accepted;
  } cases[] = {
      {{}, true},
      {{IceServer{{"stun:127.0.0.1:3478"}, "", ""}}, true},
      {{IceServer{{"stun:stun.example.org"}, "", ""}}, true},
      {{IceServer{{"turn:127.0.0.1:3478?transport=udp"}, "user", "p@ss:word"}}, true},
      {{IceServer{{"turns:[::1]:5349"}, "user", "pass"}}, true},
      {{IceServer{{}, "user", "pass"}}, false},               // no URL
      {{IceServer{{""}, "user", "pass"}}, false},             // empty URL
      {{IceServer{{"stun:1.2.3.4", ""}, "", ""}}, false},     // an empty one among others
      {{IceServer{{"http://127.0.0.1"}, "", ""}}, false},     // not an ICE URL
      {{IceServer{{"stun:"}, "", ""}}, false},                // no host
      {{IceServer{{"stun:host:99999"}, "", ""}}, false},      // port
      {{IceServer{{"turn:127.0.0.1:3478"}, "", ""}}, false},  // TURN without credentials
  };
  for (const Case& c : cases) {
    auto pc = Create(c.servers);
    EXPECT_EQ(pc != nullptr, c.accepted)
        << (c.servers.empty() || c.servers[0].urls.empty() ? "(none)" : c.servers[0].urls[0]);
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

// ---- the playout-delay header extension ------------------------------------------

TEST(PlayoutDelayTest, WritesTwelveBitCountsOfTenMilliseconds) {
  const struct Case {
    int min_ms, max_ms;
    std::array<guint8, 3> bytes;
  } cases[] = {
      {0, 0, {0x00, 0x00, 0x00}},      {100, 200, {0x00, 0xa0, 0x14}},
      {10, 40950, {0x00, 0x1f, 0xff}}, {99999, 99999, {0xff, 0xff, 0xff}},  // clamped
      {-10, 5, {0x00, 0x00, 0x00}},  // clamped; under 10 ms counts as 0
  };
  for (const Case& c : cases) {
    std::array<guint8, 3> out{0xee, 0xee, 0xee};
    WritePlayoutDelay(c.min_ms, c.max_ms, out.data());
    EXPECT_EQ(out, c.bytes) << c.min_ms << " " << c.max_ms;
  }
}

// A payloader whose downstream caps name the extension's URI finds it by
// itself (as behind webrtcbin) and writes a zero delay into every packet
// under the negotiated id. The packets are read on the streaming thread,
// in a probe, so that only counts cross to the test's thread.
TEST(PlayoutDelayTest, PayloaderNegotiatingTheUriWritesItIntoEveryPacket) {
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(RegisterPlayoutDelayExtension());
  struct Counts {
    std::mutex mutex;
    int packets = 0;
    int with_delay = 0;
  };
  for (const char* payloader : {"rtpvp8pay", "rtph264pay"}) {
    SCOPED_TRACE(payloader);
    const std::string encoder = std::string(payloader) == "rtpvp8pay"
                                    ? "vp8enc deadline=1"
                                    : "x264enc tune=zerolatency speed-preset=ultrafast";
    const std::string description =
        "videotestsrc num-buffers=3 pattern=snow ! video/x-raw,width=320,height=240 ! " + encoder +
        " ! " + payloader + " mtu=400 ! application/x-rtp,extmap-9=(string)" + kPlayoutDelayUri +
        " ! fakesink name=out";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    ASSERT_TRUE(pipeline) << (error ? error->message : "");
    Counts counts;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* counts = static_cast<Counts*>(data);
          GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
          if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp))
            return GST_PAD_PROBE_OK;
          gpointer bytes = nullptr;
          guint size = 0;
          const bool zero =
              gst_rtp_buffer_get_extension_onebyte_header(&rtp, 9, 0, &bytes, &size) && size == 3 &&
              static_cast<const guint8*>(bytes)[0] == 0 &&
              static_cast<const guint8*>(bytes)[1] == 0 &&
              static_cast<const guint8*>(bytes)[2] == 0;
          gst_rtp_buffer_unmap(&rtp);
          std::lock_guard lock(counts->mutex);
          ++counts->packets;
          if (zero) ++counts->with_delay;
          return GST_PAD_PROBE_OK;
        },
        &counts, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS);
    if (end) gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    std::lock_guard lock(counts.mutex);
    EXPECT_GT(counts.packets, 3);  // pictures of several packets each
    EXPECT_EQ(counts.with_delay, counts.packets);
  }
}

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

// ---- sanitizer coverage ------------------------------------------------------------

#if defined(__SANITIZE_THREAD__)
#define RTC_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RTC_TEST_TSAN 1
#endif
#endif

#ifdef RTC_TEST_TSAN
int racy_value = 0;

// Two of our threads write one value in a task each, with nothing between.
void RaceBetweenTasks() {
  Thread a("race-a");
  Thread b("race-b");
  a.Start();
  b.Start();
  a.Post([] { racy_value = 1; });
  b.Post([] { racy_value = 2; });
  a.Invoke([] {});
  b.Invoke([] {});
  std::printf("%d\n", racy_value);
}
#endif

// Every task of ours runs with GLib's main loop below it on the stack. The
// sanitizer's settings must not hide a race in our code for that. Only a
// ThreadSanitizer build has the test: elsewhere it could only skip.
#ifdef RTC_TEST_TSAN
TEST(SanitizerCoverageTest, RaceBetweenTasksOfTwoThreadsIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* options = std::getenv("TSAN_OPTIONS");
  setenv("TSAN_OPTIONS", (std::string(options ? options : "") + " halt_on_error=1").c_str(), 1);
  EXPECT_DEATH(RaceBetweenTasks(), "ThreadSanitizer: data race");
}
#endif

// The DTLS warm-up thread is joined before the process ends.
class SslEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { CleanupSSL(); }
};
const auto* const ssl_environment = ::testing::AddGlobalTestEnvironment(new SslEnvironment);

}  // namespace
}  // namespace deskhelp::rtcengine
