// The receiving side: two peer connections of one factory, one sending a
// synthetic screen and one receive-only, connected over 127.0.0.1. (The
// decoding branch on its own is decoding_branch_test.cc, in this program.)
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "rtc/tests/receive_peers.h"

namespace deskhelp::rtcengine {
namespace {

// ---- two peers of one factory ------------------------------------------------------------

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LiveObjects::Get();
    ASSERT_TRUE(InitializeSSL());
    network_.Start();
    signaling_.Start();
    factory_ = CreatePeerConnectionFactory(&network_, &network_, &signaling_);
    ASSERT_TRUE(factory_);
    NewPeers();
  }
  void TearDown() override {
    ReleasePeers();
    factory_.reset();
  }

  // Both connections go before either observer, since each relays to the other.
  void ReleasePeers() {
    for (Peer* peer : {sender_.get(), receiver_.get()}) {
      if (peer) peer->Release();
    }
    sender_.reset();
    receiver_.reset();
  }

  // Fresh observers, without connections yet.
  void NewPeers() {
    ReleasePeers();
    sender_ = std::make_unique<Peer>(&signaling_);
    receiver_ = std::make_unique<Peer>(&signaling_);
    sender_->set_other(receiver_.get());
    receiver_->set_other(sender_.get());
  }

  // The sender: a synthetic screen of that size (or `capturer`),
  // constraints as the host's.
  void MakeSender(int width, int height, std::unique_ptr<VideoCapturer> capturer = nullptr) {
    configuration_.loopback_candidates = true;
    Constraints constraints{{MediaConstraintsInterface::kOfferToReceiveVideo, "false"}};
    auto pc = factory_->CreatePeerConnection(configuration_, &constraints, sender_.get());
    ASSERT_TRUE(pc);
    auto stream = factory_->CreateLocalMediaStream("stream_label");
    if (!capturer) capturer = std::make_unique<SyntheticCapturer>(width, height);
    auto source = factory_->CreateVideoSource(std::move(capturer), nullptr);
    stream->AddTrack(factory_->CreateVideoTrack("video_label", source));
    ASSERT_TRUE(pc->AddStream(stream));
    sender_->Attach(pc);
  }
  // A sender with a 320x240 screen that changes only on demand, and the
  // receiver; returns the screen.
  SyntheticCapturer* MakeStillScreenPeers() {
    auto screen = std::make_unique<SyntheticCapturer>(320, 240);
    screen->SetOnDemand();
    SyntheticCapturer* still = screen.get();
    MakeSender(320, 240, std::move(screen));
    MakeReceiver();
    return still;
  }
  // Until the session is up, an on-demand screen keeps changing; true once
  // the receiver has a picture.
  bool ChangeUntilShown(SyntheticCapturer* screen) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (receiver_->sink.count() == 0 && std::chrono::steady_clock::now() < deadline) {
      screen->Change(128);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return receiver_->sink.count() > 0;
  }
  // The receive-only end: asks for video, adds no stream.
  void MakeReceiver() {
    configuration_.loopback_candidates = true;
    Constraints constraints{{MediaConstraintsInterface::kOfferToReceiveVideo, "true"}};
    auto pc = factory_->CreatePeerConnection(configuration_, &constraints, receiver_.get());
    ASSERT_TRUE(pc);
    receiver_->Attach(pc);
  }

  // The offerer's offer, passed through `edit`, goes to the answerer, and
  // the answer back. Returns "" or what failed; the texts land in `offer`
  // and `answer`.
  std::string Negotiate(Peer& offerer, Peer& answerer, std::string* offer, std::string* answer,
                        const std::function<std::string(std::string)>& edit = nullptr) {
    std::string error;
    auto created = std::make_shared<Outcome>();
    offerer.pc()->CreateOffer(created, nullptr);
    if (!created->Wait(&error)) return "CreateOffer: " + error;
    *offer = edit ? edit(created->sdp) : created->sdp;
    if (!Set(offerer, true, "offer", created->sdp, &error)) return "offerer local: " + error;
    if (!Set(answerer, false, "offer", *offer, &error)) return "answerer remote: " + error;
    answerer.RemoteDescriptionSet();
    created = std::make_shared<Outcome>();
    answerer.pc()->CreateAnswer(created, nullptr);
    if (!created->Wait(&error)) return "CreateAnswer: " + error;
    *answer = created->sdp;
    if (!Set(answerer, true, "answer", *answer, &error)) return "answerer local: " + error;
    if (!Set(offerer, false, "answer", *answer, &error)) return "offerer remote: " + error;
    offerer.RemoteDescriptionSet();
    return "";
  }

  class Constraints : public MediaConstraintsInterface {
   public:
    Constraints(std::initializer_list<Constraint> mandatory) : mandatory_(mandatory) {}
    const MediaConstraintsInterface::Constraints& GetMandatory() const override {
      return mandatory_;
    }
    const MediaConstraintsInterface::Constraints& GetOptional() const override { return optional_; }

   private:
    MediaConstraintsInterface::Constraints mandatory_, optional_;
  };

  static bool Set(Peer& peer, bool local, const char* type, const std::string& sdp,
                  std::string* error) {
    SdpParseError parse;
    auto desc = CreateSessionDescription(type, sdp, &parse);
    if (!desc) {
      *error = "unreadable: " + parse.description;
      return false;
    }
    auto outcome = std::make_shared<Outcome>();
    if (local) {
      peer.pc()->SetLocalDescription(outcome, desc.release());
    } else {
      peer.pc()->SetRemoteDescription(outcome, desc.release());
    }
    return outcome->Wait(error);
  }

  // Returns once every task queued on the engine's threads so far has run.
  void FlushEngine() {
    signaling_.Invoke([] {});
    network_.Invoke([] {});
    signaling_.Invoke([] {});
  }

  Thread network_{"net"};
  Thread signaling_{"sig"};
  std::shared_ptr<PeerConnectionFactoryInterface> factory_;
  PeerConnectionInterface::RTCConfiguration configuration_;
  std::unique_ptr<Peer> sender_;
  std::unique_ptr<Peer> receiver_;
};

// The receive-only end answers the sender's own offer (send-only video,
// the data channel line, max-bundle) with receive-only video and the data
// channel accepted, and the sender takes that answer.
TEST_F(ReceiveTest, AnswersTheSendersOfferReceiveOnly) {
  MakeSender(320, 240);
  MakeReceiver();
  std::string offer, answer;
  ASSERT_EQ(Negotiate(*sender_, *receiver_, &offer, &answer), "");

  const std::string offered_video = MediaSection(offer, "video");
  ASSERT_TRUE(Has(offered_video, "a=sendonly\r\n")) << offer;
  ASSERT_NE(MediaSection(offer, "application"), "") << offer;

  const std::string video = MediaSection(answer, "video");
  EXPECT_TRUE(Has(video, "a=recvonly\r\n")) << answer;
  EXPECT_FALSE(Has(video, "m=video 0 ")) << answer;
  EXPECT_TRUE(Has(video, "H264/90000")) << answer;
  const std::string data = MediaSection(answer, "application");
  EXPECT_TRUE(Has(data, "webrtc-datachannel")) << answer;
  EXPECT_FALSE(Has(data, "m=application 0 ")) << answer;
  EXPECT_TRUE(Has(data, "a=sctp-port:")) << answer;
  EXPECT_TRUE(Has(answer, "a=group:BUNDLE video0 application1\r\n")) << answer;

  EXPECT_EQ(sender_->pc()->signaling_state(), PeerConnectionInterface::kStable);
  EXPECT_EQ(receiver_->pc()->signaling_state(), PeerConnectionInterface::kStable);
}

// The receive-only end's own offer asks for the video it can decode: a
// receive-only line with VP8 first, and without a codec whose decoder is
// missing; with no decoder at all it asks for no video.
TEST_F(ReceiveTest, ReceiveOnlyOfferListsTheCodecsItCanDecode) {
  std::vector<const char*> h264_decoders = {"avdec_h264", "openh264dec"};
  const struct Case {
    const char* name;
    bool without_vp8;
    bool without_h264;
  } cases[] = {
      {"all decoders", false, false},
      {"no VP8 decoder", true, false},
      {"no H.264 decoder", false, true},
      {"no decoder", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<MissingElement>> missing;
    if (c.without_vp8) missing.push_back(std::make_unique<MissingElement>("vp8dec"));
    if (c.without_h264) {
      for (const char* name : h264_decoders)
        missing.push_back(std::make_unique<MissingElement>(name));
    }
    NewPeers();
    MakeReceiver();
    auto created = std::make_shared<Outcome>();
    receiver_->pc()->CreateOffer(created, nullptr);
    std::string error;
    ASSERT_TRUE(created->Wait(&error)) << error;
    const std::string video = MediaSection(created->sdp, "video");
    EXPECT_NE(MediaSection(created->sdp, "application"), "") << created->sdp;
    if (c.without_vp8 && c.without_h264) {
      EXPECT_EQ(video, "") << created->sdp;
    } else {
      EXPECT_TRUE(Has(video, "a=recvonly\r\n")) << created->sdp;
      EXPECT_EQ(Has(video, "VP8/90000"), !c.without_vp8) << created->sdp;
      EXPECT_EQ(Has(video, "H264/90000"), !c.without_h264) << created->sdp;
      if (!c.without_vp8 && !c.without_h264) {
        EXPECT_LT(video.find("VP8/90000"), video.find("H264/90000")) << created->sdp;
      }
    }
  }
}

// The sender's screen reaches the receive-only end's sink, decoded at the
// size it was sent, with either codec; the remote stream is reported once,
// with the ids the description gives it. Closing either end first (by
// Close, or by dropping the last reference) stops the sinks at once, and
// once both are gone no pipeline, ICE agent or streaming thread is left.
TEST_F(ReceiveTest, ScreenReachesTheReceiversSinkAndCloseStopsEverything) {
  const struct Case {
    const char* name;
    bool receiver_offers;  // else the sender makes the offer, as the host does
    const char* codec;
    int width, height;
    const char* msid;  // added to the sender's offer; null for none
    bool receiver_goes_first;
  } cases[] = {
      {"sender offers, H.264", false, "H264", 322, 242, "screen video_label", false},
      {"receiver offers, VP8", true, "VP8", 640, 360, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = LiveObjects::Get().Counts();
    NewPeers();
    MakeSender(c.width, c.height);
    MakeReceiver();

    std::string offer, answer;
    auto add_msid = [&](std::string sdp) {
      if (!c.msid) return sdp;
      const size_t at = sdp.find("a=mid:video0\r\n");
      return at == std::string::npos ? sdp
                                     : sdp.insert(at, std::string("a=msid:") + c.msid + "\r\n");
    };
    const std::string failed = c.receiver_offers
                                   ? Negotiate(*receiver_, *sender_, &offer, &answer)
                                   : Negotiate(*sender_, *receiver_, &offer, &answer, add_msid);
    ASSERT_EQ(failed, "");
    const std::string& sent_by_sender = c.receiver_offers ? answer : offer;
    EXPECT_TRUE(Has(MediaSection(sent_by_sender, "video"), std::string(c.codec) + "/90000"))
        << sent_by_sender;

    ASSERT_TRUE(receiver_->sink.WaitFor(10)) << "frames: " << receiver_->sink.count();
    EXPECT_EQ(receiver_->sink.Sizes(), std::to_string(c.width) + "x" + std::to_string(c.height) +
                                           ":" + std::to_string(receiver_->sink.count()) + " ");
    // The synthetic screen is mid-grey in every plane.
    auto picture = receiver_->sink.last();
    ASSERT_TRUE(picture);
    for (const uint8_t* plane : {picture->DataY(), picture->DataU(), picture->DataV()}) {
      EXPECT_NEAR(plane[0], 128, 6);
    }

    // The count below sees the session's objects, so it can tell when they are gone.
    auto during = LiveObjects::Get().Counts();
    EXPECT_GE(during["GstPipeline"], before.at("GstPipeline") + 2);
    EXPECT_GE(during["GstWebRTCBin"], before.at("GstWebRTCBin") + 2);
    EXPECT_GT(during["GstTask"], before.at("GstTask"));

    // The ids are the ones the sender's description gives: an a=msid the
    // test put first, else its own stream's and track's (MakeSender), which
    // the engine names on every line it sends, whenever the first picture
    // reached webrtcbin.
    std::string stream_id = "stream_label", track_id = "video_label";
    if (c.msid) {
      stream_id = "screen";
      track_id = "video_label";
    }
    EXPECT_TRUE(Has(MediaSection(sent_by_sender, "video"), "a=msid:stream_label video_label"))
        << sent_by_sender;
    const auto streams = receiver_->streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]->id(), stream_id) << sent_by_sender;
    const auto tracks = streams[0]->GetVideoTracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]->id(), track_id) << sent_by_sender;
    ASSERT_TRUE(tracks[0]->GetSource());
    EXPECT_FALSE(tracks[0]->GetSource()->is_screencast());
    EXPECT_TRUE(sender_->streams().empty());
    EXPECT_EQ(receiver_->failures(), std::vector<std::string>{});
    EXPECT_EQ(sender_->failures(), std::vector<std::string>{});
    EXPECT_EQ(receiver_->refused_candidates() + sender_->refused_candidates(), 0);

    // Frames are flowing; the first end goes.
    if (c.receiver_goes_first) {
      receiver_->Release();
      receiver_->sink.MarkClosed();
      sender_->pc()->Close();
    } else {
      sender_->pc()->Close();
      receiver_->pc()->Close();
      receiver_->sink.MarkClosed();
      receiver_->Release();
    }
    sender_->Release();
    // Whatever was still queued runs now, and finds the sinks stopped.
    FlushEngine();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(receiver_->sink.late(), 0);
    // A sink may still be removed from a track whose connection is gone.
    tracks[0]->GetSource()->RemoveSink(&receiver_->sink);
    EXPECT_FALSE(receiver_->off_thread_calls());
    EXPECT_FALSE(sender_->off_thread_calls());
    EXPECT_TRUE(LiveObjects::Get().WaitFor(before)) << [&] {
      std::ostringstream out;
      for (const auto& [name, n] : LiveObjects::Get().Counts()) out << name << "=" << n << " ";
      return out.str();
    }();
  }
}

// On a still screen, a lone change reaches the receiver by itself: the
// encoder must not hold a picture back until the next one pushes it out.
TEST_F(ReceiveTest, LoneChangeOnAStillScreenArrivesWithoutTheNext) {
  const struct Case {
    const char* name;
    bool receiver_offers;  // else the sender offers, with H.264 first
    const char* codec;
  } cases[] = {
      {"H.264", false, "H264"},
      {"VP8", true, "VP8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPeers();
    // Repeats of a still picture would push a held one out.
    configuration_.repeat_still_pictures = false;
    SyntheticCapturer* screen = MakeStillScreenPeers();
    std::string offer, answer;
    ASSERT_EQ(c.receiver_offers ? Negotiate(*receiver_, *sender_, &offer, &answer)
                                : Negotiate(*sender_, *receiver_, &offer, &answer),
              "");
    EXPECT_TRUE(Has(MediaSection(c.receiver_offers ? answer : offer, "video"),
                    std::string(c.codec) + "/90000"));
    ASSERT_TRUE(ChangeUntilShown(screen));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Then one change at a time, each waited for alone; a picture held for
    // the next change would arrive only after the wait.
    for (const uint8_t level : {40, 200, 90}) {
      SCOPED_TRACE(static_cast<int>(level));
      screen->Change(level);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      bool shown = false;
      while (!shown && std::chrono::steady_clock::now() < until) {
        auto picture = receiver_->sink.last();
        shown = picture && std::abs(picture->DataY()[0] - level) <= 6;
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(shown);
    }
    EXPECT_EQ(sender_->failures(), std::vector<std::string>{});
    sender_->pc()->Close();
    receiver_->pc()->Close();
    receiver_->sink.MarkClosed();
  }
}

// A still screen is sent again: soon after its last change, so that the
// encoder refines it, then once a second, so that the receiver never goes
// 3 s without a picture (it would ask for a key frame). Each repeat shows
// the last picture.
TEST_F(ReceiveTest, StillScreenIsSentAgainSoonThenOnceASecond) {
  SyntheticCapturer* screen = MakeStillScreenPeers();
  std::string offer, answer;
  ASSERT_EQ(Negotiate(*receiver_, *sender_, &offer, &answer), "");
  ASSERT_TRUE(ChangeUntilShown(screen));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  screen->Change(60);
  const auto changed = std::chrono::steady_clock::now();
  const auto count_at = [&](std::chrono::milliseconds after) {
    std::this_thread::sleep_until(changed + after);
    return receiver_->sink.count();
  };
  const int start = receiver_->sink.count();
  // The change and ten repeats within a second; some slack for a busy
  // machine on both sides.
  const int first_second = count_at(std::chrono::milliseconds(1300)) - start;
  EXPECT_GE(first_second, 6);
  EXPECT_LE(first_second, 12);
  // Then one a second.
  const int next_three = count_at(std::chrono::milliseconds(4300)) - start - first_second;
  EXPECT_GE(next_three, 2);
  EXPECT_LE(next_three, 4);
  auto picture = receiver_->sink.last();
  ASSERT_TRUE(picture);
  EXPECT_NEAR(picture->DataY()[0], 60, 6);
  EXPECT_EQ(sender_->failures(), std::vector<std::string>{});
}

// A screen that changes size mid-session (a new resolution) goes on at its
// new size with either codec: the encoder starts over, and no repeat of a
// picture of the old size follows the new one.
TEST_F(ReceiveTest, ScreenOfANewSizeGoesOnAtThatSize) {
  for (const bool vp8 : {true, false}) {
    SCOPED_TRACE(vp8 ? "VP8" : "H.264");
    NewPeers();
    SyntheticCapturer* screen = MakeStillScreenPeers();
    std::string offer, answer;
    ASSERT_EQ(vp8 ? Negotiate(*receiver_, *sender_, &offer, &answer)
                  : Negotiate(*sender_, *receiver_, &offer, &answer),
              "");
    ASSERT_TRUE(ChangeUntilShown(screen));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // repeats on the way

    screen->Resize(256, 200);
    screen->Change(60);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    auto shows_new_size = [&] {
      auto picture = receiver_->sink.last();
      return picture && picture->width() == 256 && picture->height() == 200 &&
             std::abs(picture->DataY()[0] - 60) <= 6;
    };
    while (!shows_new_size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(shows_new_size());
    // The repeats that follow are of the new picture.
    const int shown = receiver_->sink.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_GT(receiver_->sink.count(), shown);
    EXPECT_TRUE(shows_new_size());
    EXPECT_EQ(sender_->failures(), std::vector<std::string>{});
    sender_->pc()->Close();
    receiver_->pc()->Close();
    receiver_->sink.MarkClosed();
  }
}

// Video the receiving end cannot decode fails its session once, naming
// what is missing, and reports no stream; the sender carries on.
TEST_F(ReceiveTest, VideoWithoutADecoderFailsTheReceiversSession) {
  std::vector<std::unique_ptr<MissingElement>> missing;
  for (const char* name : {"avdec_h264", "openh264dec"})
    missing.push_back(std::make_unique<MissingElement>(name));
  ASSERT_FALSE(CanDecode("H264"));
  MakeSender(320, 240);
  MakeReceiver();
  std::string offer, answer;
  ASSERT_EQ(Negotiate(*sender_, *receiver_, &offer, &answer), "");

  const std::string reason = receiver_->WaitForFailure();
  EXPECT_TRUE(Has(reason, "H.264 decoder")) << reason;
  FlushEngine();
  EXPECT_EQ(receiver_->failures().size(), 1u);
  EXPECT_TRUE(receiver_->streams().empty());
  EXPECT_EQ(receiver_->sink.count(), 0);
  EXPECT_EQ(sender_->failures(), std::vector<std::string>{});
  EXPECT_FALSE(receiver_->off_thread_calls());
  EXPECT_NE(receiver_->pc()->signaling_state(), PeerConnectionInterface::kClosed);
}

// The certificate each end presents is the one its description named:
// both ends derive one verification code, and the picture comes.
TEST_F(ReceiveTest, BothEndsDeriveOneCodeFromTheirCertificates) {
  MakeSender(320, 240);
  MakeReceiver();
  std::string offer, answer;
  ASSERT_EQ(Negotiate(*sender_, *receiver_, &offer, &answer), "");
  const std::string code = receiver_->WaitForCode();
  EXPECT_EQ(code.size(), 8u) << code;
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  EXPECT_EQ(sender_->WaitForCode(), code);
  EXPECT_TRUE(receiver_->sink.WaitFor(1));
  FlushEngine();
  EXPECT_EQ(receiver_->codes().size(), 1u);
  EXPECT_EQ(receiver_->failures(), std::vector<std::string>{});
  EXPECT_EQ(sender_->failures(), std::vector<std::string>{});
  EXPECT_FALSE(receiver_->off_thread_calls());
}

// An offer whose a=fingerprint a relay replaced: the answering end refuses
// the certificate in the handshake; the session fails with no code and no
// picture on either end.
TEST_F(ReceiveTest, AnOfferNamingAnotherCertificateIsRefused) {
  MakeSender(320, 240);
  MakeReceiver();
  const std::string forged =
      "a=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
      "EE:FF";
  auto forge = [&](std::string sdp) {
    size_t at = 0;
    int replaced = 0;
    while ((at = sdp.find("a=fingerprint:sha-256 ", at)) != std::string::npos) {
      sdp.replace(at, sdp.find("\r\n", at) - at, forged);
      at += forged.size();
      ++replaced;
    }
    EXPECT_GT(replaced, 0) << sdp;
    return sdp;
  };
  std::string offer, answer;
  ASSERT_EQ(Negotiate(*sender_, *receiver_, &offer, &answer, forge), "");
  const std::string reason = receiver_->WaitForFailure();
  EXPECT_TRUE(Has(reason, "the peer's identity: its certificate is not the one")) << reason;
  FlushEngine();
  EXPECT_EQ(receiver_->codes(), std::vector<std::string>{});
  EXPECT_EQ(sender_->codes(), std::vector<std::string>{});
  EXPECT_EQ(receiver_->sink.count(), 0);
  EXPECT_EQ(receiver_->failures().size(), 1u);
}

// The DTLS warm-up thread is joined before the process ends.
class SslEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { CleanupSSL(); }
};
const auto* const ssl_environment = ::testing::AddGlobalTestEnvironment(new SslEnvironment);

}  // namespace
}  // namespace deskhelp::rtcengine
