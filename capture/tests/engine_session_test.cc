// The engine against a real peer, with the real screen capture: Chromium
// runs the supporter page, the host's screen is a private Xvfb with a known
// picture, and a relay in the test carries the texts between the two.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "capture/desktopcapturer.h"
#include "rtc/screen_vp8_encoder.h"
#include "rtc/tests/synthetic_capturer.h"
#include "rtc/tests/test_host.h"
#include "rtc/tests/test_support.h"
#include "testing/child_process.h"
#include "testing/ports.h"
#include "testing/supporter.h"
#include "testing/temp_dir.h"
#include "testing/x_client.h"
#include "testing/x_server.h"

extern "C" char** environ;

namespace deskhelp::test {
namespace {

using test::XClient;
using test::Xvfb;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The picture: four quadrants of known colours, and a small square in the
// middle that changes every 100 ms so the screen never goes still.
struct Quadrant {
  double fx, fy;  // sample point as a fraction of the frame
  uint32_t rgb;
};
constexpr Quadrant kQuadrants[] = {
    {0.25, 0.25, 0xE02020}, {0.75, 0.25, 0x20C040}, {0.25, 0.75, 0x2040E0}, {0.75, 0.75, 0xF0F0F0}};

class Screen {
 public:
  bool Start() {
    xvfb_ = Xvfb::Start(kWidth, kHeight);
    if (!xvfb_) return false;
    auto client = XClient::Open(xvfb_->display());
    if (!client) return false;
    client->FillRect(0, 0, kWidth / 2, kHeight / 2, kQuadrants[0].rgb);
    client->FillRect(kWidth / 2, 0, kWidth / 2, kHeight / 2, kQuadrants[1].rgb);
    client->FillRect(0, kHeight / 2, kWidth / 2, kHeight / 2, kQuadrants[2].rgb);
    client->FillRect(kWidth / 2, kHeight / 2, kWidth / 2, kHeight / 2, kQuadrants[3].rgb);
    client->Sync();
    painter_ = std::move(client);
    animator_ = std::thread([this] {
      for (int i = 0; !stop_; ++i) {
        painter_->FillRect(kWidth / 2 - 40, kHeight / 2 - 40, 80, 80,
                           (i % 2) ? 0x000000 : 0xFFFF00);
        painter_->Sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    return true;
  }
  ~Screen() {
    stop_ = true;
    if (animator_.joinable()) animator_.join();
    painter_.reset();
    xvfb_.reset();
  }
  std::string display() const { return xvfb_->display(); }

 private:
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XClient> painter_;
  std::thread animator_;
  std::atomic<bool> stop_{false};
};

Screen* screen = nullptr;

// What the supporter page reported.
struct SupporterRecord {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> channel_states;
  std::vector<std::string> messages;
  std::vector<std::string> page_errors;
  std::vector<Json::Value> tracks;  // the page's track events

  bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }
};

struct SessionOptions {
  std::string shape = "av";         // "av": recvonly video + data; "data": data only
  std::vector<std::string> codecs;  // the supporter's preference order
  PeerConnectionInterface::IceServers ice_servers;
  bool relay_only = false;
  Json::Value page_ice_servers = Json::Value(Json::arrayValue);
};

// A supporter page and a host, connected through the relay.
class Session {
 public:
  explicit Session(SessionOptions options)
      : options_(std::move(options)),
        supporter_([this](const Json::Value& event) { OnEvent(event); }),
        host_([this](const std::string& text) { supporter_.CallAsync("receive", text); }) {}
  ~Session() { host_.TearDown(); }

  // With no capturer of its own, the host captures the test's screen.
  ::testing::AssertionResult Start(std::unique_ptr<VideoCapturer> capturer = nullptr) {
    if (!supporter_.Start()) return ::testing::AssertionFailure() << "supporter page did not start";
    PeerConnectionInterface::RTCConfiguration configuration;
    configuration.servers = options_.ice_servers;
    configuration.loopback_candidates = true;
    if (options_.relay_only) configuration.type = PeerConnectionInterface::kRelay;
    if (!capturer) {
      desktop::CaptureOptions capture;
      capture.display_name = screen->display();
      capture.set_detect_updated_region(true);
      capturer = std::make_unique<ScreenCapturer>(capture);
    }
    if (!host_.Start(configuration, std::move(capturer))) {
      return ::testing::AssertionFailure() << "host did not start";
    }
    host_ready_ = true;
    Json::Value start;
    start["shape"] = options_.shape;
    start["loopbackOnly"] = true;
    start["relayOnly"] = options_.relay_only;
    start["iceServers"] = options_.page_ice_servers;
    for (const auto& codec : options_.codecs) start["codecs"].append(codec);
    std::string error;
    if (!supporter_.Call("start", start, 20000, &error).asBool()) {
      return ::testing::AssertionFailure() << "supporter did not offer: " << error;
    }
    return ::testing::AssertionSuccess();
  }

  // Polls the page's statistics until `done` holds.
  Json::Value WaitForStats(const std::function<bool(const Json::Value&)>& done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Json::Value stats;
    while (std::chrono::steady_clock::now() < deadline) {
      stats = supporter_.Call("stats");
      if (!stats.isNull() && done(stats)) return stats;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return stats;
  }

  TestHost& host() { return host_; }
  SupporterDriver& supporter() { return supporter_; }
  SupporterRecord& page() { return page_; }

 private:
  void OnEvent(const Json::Value& event) {
    const std::string type = event["type"].asString();
    if (type == "signal") {
      if (host_ready_) host_.OnSupporterText(event["text"].asString());
      return;
    }
    std::lock_guard lock(page_.mutex);
    if (type == "dc-state") page_.channel_states.push_back(event["state"].asString());
    if (type == "dc-message") page_.messages.push_back(event["text"].asString());
    if (type == "track") page_.tracks.push_back(event);
    if (type == "page-error" || type == "fatal")
      page_.page_errors.push_back(event["text"].asString());
    page_.cv.notify_all();
  }

  SessionOptions options_;
  SupporterRecord page_;
  SupporterDriver supporter_;
  TestHost host_;
  std::atomic<bool> host_ready_{false};
};

bool Near(const Json::Value& rgb, uint32_t expected) {
  const int want[3] = {static_cast<int>(expected >> 16 & 0xFF),
                       static_cast<int>(expected >> 8 & 0xFF), static_cast<int>(expected & 0xFF)};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(rgb[i].asInt() - want[i]) > 40) return false;
  }
  return true;
}

// The decoded picture shows the four quadrants where they are on the screen.
void ExpectPattern(Session& session, const Json::Value& stats) {
  const int w = stats["videoWidth"].asInt(), h = stats["videoHeight"].asInt();
  ASSERT_GT(w, 0);
  Json::Value points(Json::arrayValue);
  for (const Quadrant& q : kQuadrants) {
    Json::Value point(Json::arrayValue);
    point.append(static_cast<int>(q.fx * w));
    point.append(static_cast<int>(q.fy * h));
    points.append(point);
  }
  const Json::Value colours = session.supporter().Call("sample", points);
  ASSERT_TRUE(colours.isArray()) << "no picture to sample";
  ASSERT_EQ(colours.size(), 4u);
  for (Json::ArrayIndex i = 0; i < 4; ++i) {
    EXPECT_TRUE(Near(colours[i], kQuadrants[i].rgb))
        << "quadrant " << i << ": " << colours[i].toStyledString();
  }
}

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitializeSSL();
    screen = new Screen;
    if (!screen->Start()) {
      delete screen;
      screen = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete screen;
    screen = nullptr;
    CleanupSSL();
  }
  void SetUp() override { ASSERT_NE(screen, nullptr) << "no Xvfb"; }
};

// Runs one whole session and checks everything the supporter must see.
void RunFullSession(const SessionOptions& options, const std::string& expected_codec) {
  Session session(options);
  ASSERT_TRUE(session.Start());
  TestHost& host = session.host();

  // The host answers and then offers; Chromium answers that offer.
  ASSERT_TRUE(
      host.WaitFor([](const auto& r) { return r.answers_sent >= 1 && r.offers_sent >= 1; }, 15000));
  const Json::Value stats = session.WaitForStats(
      [](const Json::Value& s) {
        return s["framesDecoded"].asInt() >= 10 && s["signalingState"].asString() == "stable" &&
               s["videoWidth"].asInt() > 0;
      },
      20000);
  ASSERT_GE(stats["framesDecoded"].asInt(), 10) << stats.toStyledString();
  EXPECT_EQ(stats["frameWidth"].asInt(), kWidth);
  EXPECT_EQ(stats["frameHeight"].asInt(), kHeight);
  EXPECT_EQ(stats["codec"].asString(), expected_codec);
  EXPECT_EQ(stats["connectionState"].asString(), "connected");
  ExpectPattern(session, stats);

  // Candidates went both ways.
  const auto record = host.record();
  EXPECT_GT(record.local_candidates, 0);
  EXPECT_GT(record.remote_candidates_added, 0);
  EXPECT_EQ(record.remote_candidates_refused, 0);
  EXPECT_GT(stats["receivedCandidates"].asInt(), 0);
  EXPECT_GT(stats["sentCandidates"].asInt(), 0);
  EXPECT_EQ(record.set_failures, 0) << (record.errors.empty() ? "" : record.errors[0]);
  EXPECT_EQ(record.create_failures, 0);
  if (options.relay_only) {
    EXPECT_EQ(stats["localCandidateType"].asString(), "relay");
    EXPECT_EQ(stats["remoteCandidateType"].asString(), "relay");
  }

  // The supporter's channel is adopted and carries text both ways.
  ASSERT_TRUE(host.WaitFor(
      [](const auto& r) {
        return !r.channel_states.empty() && r.channel_states.back() == DataChannelInterface::kOpen;
      },
      10000))
      << "channels " << host.record().channel_labels.size() << ", states "
      << host.record().channel_states.size();
  EXPECT_EQ(host.record().channel_labels, std::vector<std::string>{"control"});
  EXPECT_TRUE(host.SendOnChannel("{\"type\":\"hello\",\"from\":\"host\"}"));
  EXPECT_TRUE(session.page().WaitFor(
      [&] {
        return !session.page().messages.empty() &&
               session.page().messages.back() == "{\"type\":\"hello\",\"from\":\"host\"}";
      },
      5000));
  EXPECT_TRUE(session.supporter().Call("send", "mousemove 10 20").asBool());
  EXPECT_TRUE(host.WaitFor(
      [](const auto& r) { return !r.messages.empty() && r.messages.back() == "mousemove 10 20"; },
      5000));

  // Closing from the host ends the channel on both sides.
  host.CloseChannel();
  EXPECT_TRUE(host.WaitFor(
      [](const auto& r) { return r.channel_states.back() == DataChannelInterface::kClosed; },
      5000));
  EXPECT_TRUE(session.page().WaitFor(
      [&] {
        return !session.page().channel_states.empty() &&
               session.page().channel_states.back() == "closed";
      },
      5000));
  EXPECT_FALSE(host.SendOnChannel("after close"));
  EXPECT_FALSE(host.record().observer_on_wrong_thread);
  EXPECT_TRUE(session.page().page_errors.empty()) << session.page().page_errors[0];
}

TEST_F(SessionTest, VideoAndDataOfferPreferringH264) {
  // The VP8 encoder readied at the access request is not kept through an
  // H.264 session.
  PrepareScreenVideo(kWidth, kHeight);
  ASSERT_TRUE(HasPreparedScreenVp8Encoder(kWidth, kHeight));
  SessionOptions options;
  options.codecs = {"H264", "VP8"};
  RunFullSession(options, "video/H264");
  EXPECT_FALSE(HasPreparedScreenVp8Encoder(kWidth, kHeight));
}

TEST_F(SessionTest, VideoAndDataOfferPreferringVp8) {
  SessionOptions options;
  options.codecs = {"VP8", "H264"};
  RunFullSession(options, "video/VP8");
}

// The host answers the supporter's offer and then makes its own. On a loaded
// machine the screen's first picture can come between the two, so that
// only the offer knows the stream's SSRC; here the test puts it there (or
// after both). Whatever the timing, the supporter sees the one screen as
// one track of one stream, the host's.
TEST_F(SessionTest, OneTrackOfTheHostsStreamWhenTheFirstPictureComesBetweenAnswerAndOffer) {
  for (const bool between : {true, false}) {
    SCOPED_TRACE(between ? "first picture between the answer and the offer"
                         : "first picture after both");
    Session session(SessionOptions{});
    auto capturer = std::make_unique<SyntheticCapturer>(640, 480);
    capturer->SetOnDemand();
    SyntheticCapturer* screen_source = capturer.get();
    TestHost& host = session.host();
    host.SetBeforeOwnOffer([&] {
      if (!between) return;
      // The answer is out before the screen has sent anything.
      host.WaitFor([](const auto& r) { return r.answers_sent >= 1; }, 10000);
      screen_source->Change(200);
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    });
    ASSERT_TRUE(session.Start(std::move(capturer)));
    ASSERT_TRUE(host.WaitFor(
        [](const auto& r) { return r.answers_sent >= 1 && r.offers_sent >= 1; }, 15000));
    if (!between) screen_source->Change(200);
    const Json::Value stats = session.WaitForStats(
        [](const Json::Value& s) {
          return s["framesDecoded"].asInt() >= 1 && s["signalingState"].asString() == "stable";
        },
        20000);
    ASSERT_GE(stats["framesDecoded"].asInt(), 1) << stats.toStyledString();
    // Late track events would have come by now: the offer is answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard lock(session.page().mutex);
    const auto& tracks = session.page().tracks;
    ASSERT_EQ(tracks.size(), 1u) << Json::FastWriter().write(Json::Value(tracks.back()));
    EXPECT_EQ(tracks[0]["kind"].asString(), "video");
    Json::Value streams(Json::arrayValue);
    streams.append("stream_label");
    EXPECT_EQ(tracks[0]["streams"], streams) << tracks[0].toStyledString();
  }
}

// No video line in the supporter's offer: the screen comes with the host's
// own offer.
TEST_F(SessionTest, DataOnlyOffer) {
  SessionOptions options;
  options.shape = "data";
  RunFullSession(options, "video/H264");
}

// coturn on 127.0.0.1, on a free port, with one long-term user, started and
// stopped by the test.
class TurnServer {
 public:
  static constexpr char kUser[] = "deskhelp";
  static constexpr char kPassword[] = "relay-secret";

  bool Start() {
    port_ = FreeUdpPort();
    if (port_ <= 0) return false;
    const std::string conf = dir_ / "turnserver.conf";
    WriteFile(conf, "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" +
                        std::to_string(port_) + "\nfingerprint\nlt-cred-mech\nuser=" + kUser + ":" +
                        kPassword +
                        "\nrealm=deskhelp.test\nno-tls\nno-dtls\nno-cli\nallow-loopback-peers\n"
                        "userdb=" +
                        (dir_ / "turndb") + "\nlog-file=" + (dir_ / "turn.log") +
                        "\nsimple-log\npidfile=" + (dir_ / "turn.pid") + "\n");
    ChildOptions options;
    options.output_file = dir_ / "turnserver.out";
    if (!process_.Start({"turnserver", "-c", conf}, options)) return false;
    // Ready once it has opened its listeners.
    for (int i = 0; i < 100; ++i) {
      if (ReadFile(dir_ / "turn.log").find("Total General servers") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

 private:
  TempDir dir_;
  int port_ = 0;
  ChildProcess process_;  // declared after dir_: stopped before the folder goes
};

// The whole session relayed through TURN: both sides may use relay
// candidates only.
TEST_F(SessionTest, RelayOnlyThroughTurn) {
  TurnServer turn;
  ASSERT_TRUE(turn.Start()) << "turnserver did not start";
  SessionOptions options;
  options.codecs = {"H264"};
  options.relay_only = true;
  options.ice_servers = {IceServer{{turn.url()}, TurnServer::kUser, TurnServer::kPassword}};
  Json::Value server;
  server["urls"] = turn.url();
  server["username"] = TurnServer::kUser;
  server["credential"] = TurnServer::kPassword;
  options.page_ice_servers.append(server);
  RunFullSession(options, "video/H264");
}

int CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (!dir) return -1;
  int n = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - (std::string(path) == "/proc/self/fd" ? 1 : 0);  // opendir's own
}

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Threads that belong to one session and must end with it: the engine's
// threads, the capture thread and webrtcbin's own. (GLib's pool threads, renamed after the task
// they last ran, stay for reuse and are not counted.)
std::vector<std::string> SessionThreads() {
  std::vector<std::string> left;
  for (const std::string& name : ThreadNames()) {
    if (name.rfind("rtc-", 0) == 0 || name.rfind("webrtcbin", 0) == 0 || name == "capture") {
      left.push_back(name);
    }
  }
  return left;
}

struct Usage {
  int threads;
  int fds;
};

Usage Measure() {
  // Idle pool threads of GLib are kept for reuse; they are not ours.
  // Threads end a little after their work; wait until the count settles.
  int last = -1;
  for (int settled = 0, i = 0; settled < 3 && i < 40; ++i) {
    g_thread_pool_stop_unused_threads();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int now = CountEntries("/proc/self/task");
    settled = now == last ? settled + 1 : 0;
    last = now;
  }
  // RTC_DEBUG_USAGE=1 lists the threads and descriptors, to find a leak.
  if (std::getenv("RTC_DEBUG_USAGE")) {
    std::system(
        "for t in /proc/$PPID/task/*; do cat $t/comm; done | sort | uniq -c; ls -l /proc/$PPID/fd "
        "| awk '{print $NF}' | sed 's/[0-9]*]$//' | sort | uniq -c");
  }
  return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd")};
}

// Threads, factory, capturer and peer connection made anew six times with
// one supporter page; from the second session on nothing may be left behind.
TEST_F(SessionTest, TearDownAndRenewLeavesNothingBehind) {
  std::mutex mutex;
  TestHost* current = nullptr;
  std::atomic<int> dc_messages{0};
  SupporterDriver supporter([&](const Json::Value& event) {
    const std::string type = event["type"].asString();
    if (type == "dc-message") ++dc_messages;
    if (type != "signal") return;
    std::lock_guard lock(mutex);
    if (current) current->OnSupporterText(event["text"].asString());
  });
  ASSERT_TRUE(supporter.Start());
  Usage baseline{};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("session " + std::to_string(round + 1));
    {
      auto host = std::make_unique<TestHost>(
          [&](const std::string& text) { supporter.CallAsync("receive", text); });
      PeerConnectionInterface::RTCConfiguration configuration;
      configuration.loopback_candidates = true;
      desktop::CaptureOptions capture;
      capture.display_name = screen->display();
      capture.set_detect_updated_region(true);
      ASSERT_TRUE(host->Start(configuration, std::make_unique<ScreenCapturer>(capture)));
      {
        std::lock_guard lock(mutex);
        current = host.get();
      }
      Json::Value start;
      start["shape"] = round % 2 ? "data" : "av";
      start["loopbackOnly"] = true;
      ASSERT_TRUE(supporter.Call("start", start).asBool());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      Json::Value stats;
      while (std::chrono::steady_clock::now() < deadline) {
        stats = supporter.Call("stats");
        if (stats["framesDecoded"].asInt() > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_GT(stats["framesDecoded"].asInt(), 0) << stats.toStyledString();
      ASSERT_TRUE(host->WaitFor(
          [](const auto& r) {
            return !r.channel_states.empty() &&
                   r.channel_states.back() == DataChannelInterface::kOpen;
          },
          10000));
      const int before = dc_messages;
      EXPECT_TRUE(host->SendOnChannel("round"));
      for (int i = 0; i < 50 && dc_messages == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_GT(dc_messages, before);
      {
        std::lock_guard lock(mutex);
        current = nullptr;
      }
      host->TearDown();
      supporter.Call("close");
    }
    const Usage usage = Measure();
    if (round == 0) {
      baseline = usage;
      continue;
    }
    EXPECT_EQ(SessionThreads(), std::vector<std::string>{});
    EXPECT_EQ(usage.fds, baseline.fds);
    // Pool threads come and go, but sessions must not pile threads up.
    EXPECT_LE(usage.threads, baseline.threads + 12);
  }
}

// ---- data channel threads and session failures ----------------------------------

bool WaitForOpenChannel(TestHost& host) {
  return host.WaitFor(
      [](const auto& r) {
        return !r.channel_states.empty() && r.channel_states.back() == DataChannelInterface::kOpen;
      },
      15000);
}

// Returns once every task queued so far on the host's engine threads has
// run, so that whatever they were to report has been reported.
void FlushEngine(TestHost& host) {
  host.network_thread()->Invoke([] {});
  host.signaling_thread()->Invoke([] {});
}

// The messages the page received that start with `tag`, as the numbers
// after it.
std::vector<int> Received(SupporterRecord& page, const std::string& tag) {
  std::lock_guard lock(page.mutex);
  std::vector<int> numbers;
  for (const std::string& text : page.messages) {
    if (text.rfind(tag, 0) == 0) numbers.push_back(std::atoi(text.c_str() + tag.size()));
  }
  return numbers;
}

// Two threads send while the host's signaling thread is held in a task:
// every Send returns at once, and the supporter gets each thread's messages
// complete and in the order they were sent.
TEST_F(SessionTest, DataChannelSendsDoNotWaitForTheSignalingThread) {
  Session session(SessionOptions{});
  ASSERT_TRUE(session.Start());
  TestHost& host = session.host();
  ASSERT_TRUE(WaitForOpenChannel(host));
  constexpr int kPerThread = 50;
  const std::string tags[] = {"a ", "b "};
  {
    ThreadBlocker blocked(*host.signaling_thread());
    std::vector<std::future<int>> senders;
    for (const std::string& tag : tags) {
      senders.push_back(std::async(std::launch::async, [&host, tag] {
        int accepted = 0;
        for (int i = 0; i < kPerThread; ++i)
          accepted += host.SendOnChannel(tag + std::to_string(i));
        return accepted;
      }));
    }
    for (auto& sender : senders) {
      EXPECT_EQ(sender.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "Send waited for the signaling thread";
    }
    blocked.Release();
    for (auto& sender : senders) EXPECT_EQ(sender.get(), kPerThread);
  }
  std::vector<int> expected(kPerThread);
  for (int i = 0; i < kPerThread; ++i) expected[i] = i;
  for (const std::string& tag : tags) {
    EXPECT_TRUE(session.page().WaitFor(
        [&] {
          int n = 0;
          for (const std::string& text : session.page().messages) n += text.rfind(tag, 0) == 0;
          return n >= kPerThread;
        },
        10000));
    EXPECT_EQ(Received(session.page(), tag), expected) << tag;
  }
  EXPECT_FALSE(host.record().observer_on_wrong_thread);
}

// A host component sends cursor reports from its capture thread, and
// closing the session joins that thread from the network thread while it
// sends once more. No Send waits for the engine, so Close returns; the
// reports sent before reached the supporter complete and in order.
TEST_F(SessionTest, DataChannelSendsFromTheCaptureThreadDuringClose) {
  Session session(SessionOptions{});
  std::mutex mutex;
  std::vector<int> accepted;  // guarded by mutex
  std::atomic<int> attempts{0};
  auto capturer = std::make_unique<SyntheticCapturer>(640, 480, [&] {
    const int n = attempts++;
    if (session.host().SendOnChannel("cursor " + std::to_string(n))) {
      std::lock_guard lock(mutex);
      accepted.push_back(n);
    }
  });
  ASSERT_TRUE(session.Start(std::move(capturer)));
  ASSERT_TRUE(WaitForOpenChannel(session.host()));
  ASSERT_TRUE(session.page().WaitFor([&] { return session.page().messages.size() >= 20; }, 15000));
  {
    const std::vector<int> received = Received(session.page(), "cursor ");
    std::lock_guard lock(mutex);
    ASSERT_GE(accepted.size(), received.size());
    EXPECT_EQ(received, std::vector<int>(accepted.begin(), accepted.begin() + received.size()));
  }

  auto closed = std::async(std::launch::async, [&] { session.host().peer_connection()->Close(); });
  if (closed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "Close and the capture thread's Send wait for each other";
    std::abort();  // the session cannot be torn down
  }
  // The capture thread has been joined: no more attempts.
  const int after_close = attempts;
  EXPECT_GT(after_close, 0);
  FlushEngine(session.host());
  EXPECT_EQ(attempts, after_close);
  EXPECT_TRUE(session.host().record().session_failures.empty());
}

// The supporter closing its side makes webrtcbin's SCTP elements post
// errors: that is the peer leaving, which the session learns through
// signaling, not a failure of the media path. Its channel is closed by it,
// after what it sent before.
TEST_F(SessionTest, PeerClosingClosesTheChannelButIsNoSessionFailure) {
  LogRecorder log;
  Session session(SessionOptions{});
  ASSERT_TRUE(session.Start());
  TestHost& host = session.host();
  ASSERT_TRUE(WaitForOpenChannel(host));
  ASSERT_GT(session
                .WaitForStats([](const Json::Value& s) { return s["framesDecoded"].asInt() > 0; },
                              20000)["framesDecoded"]
                .asInt(),
            0);
  EXPECT_TRUE(session.supporter().Call("send", "last words").asBool());
  EXPECT_TRUE(host.WaitFor(
      [](const auto& r) { return !r.messages.empty() && r.messages.back() == "last words"; },
      5000));
  ASSERT_TRUE(session.supporter().Call("close").asBool());
  ASSERT_TRUE(log.WaitFor("Media engine: sctp", 1, std::chrono::seconds(15)));
  EXPECT_TRUE(host.WaitFor(
      [](const auto& r) { return r.channel_states.back() == DataChannelInterface::kClosed; },
      5000));
  FlushEngine(host);
  const auto record = host.record();
  EXPECT_FALSE(host.SendOnChannel("after the peer left"));
  EXPECT_EQ(record.session_failures, std::vector<std::string>{});
  for (const auto& record : log.Matching("Media engine: ")) {
    EXPECT_EQ(record.severity, log::Severity::WARNING) << record.message;
  }
  EXPECT_FALSE(host.record().observer_on_wrong_thread);
}

}  // namespace
}  // namespace deskhelp::test
