// Remote control through a whole session: the Conductor with the real engine
// and capture on a private Xvfb whose primary monitor is right of another,
// the real signaling client, the bundled signaling server and a Chromium
// supporter that sends on its data channel; a listening X client records
// what reaches the desktop.
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "desktop/input_injector.h"
#include "session/conductor.h"
#include "session/input_queue.h"
#include "session/tests/recording_browser.h"
#include "testing/signaling_server.h"
#include "testing/supporter.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/x_client.h"
#include "testing/x_server.h"

// Last: Xlib's macros (None, Bool, Success) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace deskhelp {
namespace {

using namespace std::chrono_literals;
using test::RecordingBrowser;
using test::XClient;
using test::Xvfb;

using deskhelp::test::WaitUntil;

using Server = deskhelp::test::SignalingServer;

class Supporter : public deskhelp::test::SessionSupporter {
 public:
  Supporter(int port, const std::string& ca)
      : SessionSupporter(port, ca, ::testing::TempDir() + "/remote-control-supporter.log") {}
};

namespace mf = desktop::mouse_flags;

constexpr int kRootWidth = 1280, kRootHeight = 720;
// The primary monitor: right of a 320-pixel one.
constexpr int kLeft = 320, kWidth = 960, kHeight = 720;

constexpr unsigned kLeftCtrl = 37;  // X keycodes of the US layout under evdev
constexpr unsigned kKeyA = 38;

struct XEventRecord {
  int type;
  unsigned detail;  // keycode or button
  int x = 0;        // root position of a button event
  int y = 0;
};

// A full-screen window with the keyboard focus that records keys and
// buttons.
class Listener {
 public:
  explicit Listener(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kRootWidth, kRootHeight, 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(dpy_, window_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~Listener() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Waits until an event of `type` with `detail` has come (or 5 s pass).
  bool WaitFor(int type, unsigned detail) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      Pump();
      for (const auto& e : events_)
        if (e.type == type && e.detail == detail) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<XEventRecord> Take() {
    Pump();
    return std::exchange(events_, {});
  }
  // Pointer moves seen since the last call.
  int TakeMotions() {
    Pump();
    return std::exchange(motions_, 0);
  }
  desktop::Point Pointer() {
    Window root, child;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

 private:
  void Pump() {
    while (XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (event.type == KeyPress || event.type == KeyRelease)
        events_.push_back({event.type, event.xkey.keycode});
      else if (event.type == ButtonPress || event.type == ButtonRelease)
        events_.push_back(
            {event.type, event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root});
      else if (event.type == MotionNotify)
        ++motions_;
    }
  }

  Display* dpy_ = nullptr;
  Window window_ = 0;
  std::vector<XEventRecord> events_;
  int motions_ = 0;
};

using test::Mouse;
using test::Scan;

class RemoteControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sessions_ = 0;
    log_sink_ = log::AddSink([](std::string_view, log::Severity severity, std::string_view text) {
      std::lock_guard lock(log_mutex_);
      log_lines_.push_back(std::string(log::SeverityName(severity)) + ": " + std::string(text));
    });
    xvfb_ = Xvfb::Start(kRootWidth, kRootHeight).release();
    if (!xvfb_) return;
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    test::SetKeyboardLayout(xvfb_->display(), "us");
    painter_ = XClient::Open(xvfb_->display()).release();
    painter_->SetPrimaryMonitor(kLeft, 0, kWidth, kHeight);
    listener_ = new Listener(xvfb_->display());
    rtcengine::InitializeSSL();

    dir_ = new deskhelp::test::TempDir;
    server_ = new Server(dir_->path());
    ca_ = server_->ca();
    setenv("SSL_CERT_FILE", ca_.c_str(), 1);
    setenv("DESKHELP_RTC_LOOPBACK", "1", 1);  // candidates on 127.0.0.1 only

    client_ = new PeerConnectionClient;
    browser_ = std::make_shared<RecordingBrowser>();
    conductor_ = Conductor::Create(client_, browser_);
    conductor_->StartSignaling("wss://localhost", server_->port());
    supporter_ = new Supporter(server_->port(), ca_);
    started_ = supporter_->Start() && StartSession();
  }
  static void TearDownTestSuite() {
    delete supporter_;
    conductor_.reset();  // tears the session down
    delete client_;
    browser_ = nullptr;
    delete server_;
    delete dir_;
    rtcengine::CleanupSSL();
    delete listener_;
    delete painter_;
    delete xvfb_;
    log::RemoveSink(log_sink_);
  }

  // Joins, is granted, negotiates; true once the data channel is open.
  static bool StartSession() {
    const int session = ++sessions_;
    std::string room;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (room.empty() && std::chrono::steady_clock::now() < end) {
      for (const auto& call : browser_->Calls())
        if (call.rfind("onSignedIn('", 0) == 0) room = call.substr(12, call.size() - 14);
      std::this_thread::sleep_for(20ms);
    }
    if (room.empty()) return false;
    Json::Value arg;
    arg["room"] = room;
    arg["name"] = "Sam";
    if (!supporter_->Call("join", arg)["ok"].asBool()) return false;
    if (!WaitUntil(
            [&] {
              const auto calls = browser_->Calls();
              return std::count(calls.begin(), calls.end(), "onAccessRequested('Sam')") >= session;
            },
            30s))
      return false;
    conductor_->GrantAccess();
    if (supporter_->WaitFor("granted", 30s, session).isNull()) return false;
    Json::Value options;
    options["loopbackOnly"] = false;
    if (supporter_->Call("start", options) != Json::Value(true)) return false;
    return WaitUntil(
        [&] {
          int opened = 0;
          for (const auto& e : supporter_->Events())
            opened += e["type"].asString() == "dc-state" && e["state"].asString() == "open";
          return opened >= session;
        },
        60s);
  }

  void SetUp() override {
    {
      std::lock_guard lock(log_mutex_);
      log_lines_.clear();
    }
    ASSERT_TRUE(xvfb_ && listener_->ok()) << "no X server";
    ASSERT_GT(server_->port(), 0) << "the signaling server did not start";
    ASSERT_TRUE(started_) << "no session with an open data channel";
  }

  // Waits (5 s at most) until the host has logged `line` during this test.
  static bool WaitForLog(const std::string& line) {
    return WaitUntil(
        [&] {
          std::lock_guard lock(log_mutex_);
          for (const auto& l : log_lines_)
            if (l == line) return true;
          return false;
        },
        5s);
  }

  static void Send(const std::string& text) {
    ASSERT_EQ(supporter_->Call("send", text), Json::Value(true)) << text;
  }
  // The texts the host sent on the data channel, in order.
  static std::vector<std::string> ChannelTexts() {
    std::vector<std::string> texts;
    for (const auto& e : supporter_->Events())
      if (e["type"].asString() == "dc-message") texts.push_back(e["text"].asString());
    return texts;
  }
  // The first report of `type` after the first `skip` texts.
  static Json::Value WaitForReport(const std::string& type, std::chrono::milliseconds timeout,
                                   size_t skip = 0) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const std::vector<std::string> texts = ChannelTexts();
      for (size_t i = skip; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        Json::Value json;
        if (Json::Reader().parse(text, json) && json["type"].asString() == type) return json;
      }
      std::this_thread::sleep_for(20ms);
    }
    return Json::Value();
  }

  static inline std::mutex log_mutex_;
  static inline std::vector<std::string> log_lines_;
  static inline int log_sink_ = 0;
  static inline Xvfb* xvfb_ = nullptr;
  static inline XClient* painter_ = nullptr;
  static inline Listener* listener_ = nullptr;
  static inline deskhelp::test::TempDir* dir_ = nullptr;
  static inline std::string ca_;
  static inline Server* server_ = nullptr;
  static inline PeerConnectionClient* client_ = nullptr;
  static inline std::shared_ptr<RecordingBrowser> browser_;
  static inline std::shared_ptr<Conductor> conductor_;
  static inline Supporter* supporter_ = nullptr;
  static inline bool started_ = false;
  static inline int sessions_ = 0;
};

TEST_F(RemoteControlTest, OnOpenTheLayoutThenThePrimaryScreensSize) {
  // Wait for both: they follow the open state closely.
  ASSERT_FALSE(WaitForReport("resolution", 10s).isNull());
  std::vector<std::string> texts = ChannelTexts();
  ASSERT_GE(texts.size(), 2u);
  // Nothing went before the channel opened: the cursor shape of the capture's
  // first pass was dropped.
  EXPECT_EQ(
      texts[0],
      "{\n   \"keyboard_layout\" : \"en-us-qwerty\",\n   \"type\" : \"keyboard_layout\"\n}\n");
  EXPECT_EQ(texts[1],
            "{\n   \"height\" : 720,\n   \"type\" : \"resolution\",\n   \"width\" : 960\n}\n");
  // The video is the same rectangle. The element takes its size when it
  // shows its first picture, which may come after the first one decoded.
  Json::Value stats;
  ASSERT_TRUE(WaitUntil(
      [&] {
        stats = supporter_->Call("stats");
        return stats["framesDecoded"].asInt() > 0 && stats["videoWidth"].asInt() > 0;
      },
      30s));
  EXPECT_EQ(stats["videoWidth"].asInt(), kWidth);
  EXPECT_EQ(stats["videoHeight"].asInt(), kHeight);
}

TEST_F(RemoteControlTest, InputReachesTheDesktopOnlyWhileShared) {
  listener_->Take();
  // Pixels of the primary screen: the pointer lands right of the other one.
  Send(Mouse(10, 20, mf::kMove | mf::kAbsolute));
  ASSERT_TRUE(WaitUntil(
      [] {
        return listener_->Pointer() == desktop::Point{kLeft + 10, 20};
      },
      5s))
      << listener_->Pointer().x << "," << listener_->Pointer().y;
  Send(Mouse(10, 20, mf::kRightDown));
  Send(Mouse(10, 20, mf::kRightUp));
  Send(Scan(0x1E, true));
  Send(Scan(0x1E, false));
  EXPECT_TRUE(listener_->WaitFor(ButtonRelease, 3));
  EXPECT_TRUE(listener_->WaitFor(KeyRelease, kKeyA));

  // Withheld: nothing arrives, not even after the last message sent.
  conductor_->WithdrawMouse();
  listener_->Take();
  Send(Scan(0x1E, true));
  Send(Scan(0x1E, false));
  Send(Mouse(500, 500, mf::kMove | mf::kAbsolute));
  Send("{\"type\":\"numlock\",\"active\":true}");
  // Text that is not JSON is logged even while input is withheld: once it
  // is, the host has handled everything sent before it.
  Send("marker");
  ASSERT_TRUE(WaitForLog("DEBUG: Received unknown message: marker"));
  // A marker after them: the first input to arrive once shared again.
  conductor_->ShareMouse();
  Send(Mouse(10, 20, mf::kMiddleDown));
  Send(Mouse(10, 20, mf::kMiddleUp));
  ASSERT_TRUE(listener_->WaitFor(ButtonRelease, 2));
  std::vector<XEventRecord> events = listener_->Take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].type, ButtonPress);
  EXPECT_EQ(events[0].detail, 2u);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(listener_->Pointer(), (desktop::Point{kLeft + 10, 20}));
}

TEST_F(RemoteControlTest, TheSupporterIsToldWhenControlIsTurnedOffAndOn) {
  // On open, after the layout and the screen's size: allowed.
  Json::Value open = WaitForReport("control_state", 10s);
  ASSERT_FALSE(open.isNull());
  EXPECT_EQ(open["allowed"], Json::Value(true));
  for (const bool allowed : {false, true, false, true}) {
    const size_t before = ChannelTexts().size();
    if (allowed) {
      conductor_->ShareMouse();
    } else {
      conductor_->WithdrawMouse();
    }
    Json::Value report = WaitForReport("control_state", 10s, before);
    ASSERT_FALSE(report.isNull()) << "allowed " << allowed;
    EXPECT_EQ(report["allowed"], Json::Value(allowed));
  }
}

TEST_F(RemoteControlTest, ACursorShapeGoesOutAsItsPixels) {
  // 3 x 2, premultiplied ARGB, hotspot (2, 1).
  const uint32_t argb[] = {0xFF102030, 0x80404040, 0x00000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF};
  // Once the channel is open (its last open report): a shape set before
  // that is not sent (a slow machine opened it 10 s late).
  ASSERT_FALSE(WaitForReport("control_state", 20s).isNull());
  const size_t before = ChannelTexts().size();
  painter_->SetRootCursor(3, 2, argb, 2, 1);
  Json::Value report = WaitForReport("mouse_cursor", 10s, before);
  ASSERT_FALSE(report.isNull());
  EXPECT_EQ(report["width"].asInt(), 3);
  EXPECT_EQ(report["height"].asInt(), 2);
  EXPECT_EQ(report["x"].asInt(), 2);
  EXPECT_EQ(report["y"].asInt(), 1);
  const std::string text = report["mouse_cursor"].asString();
  std::vector<unsigned char> bytes(text.size());
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  ASSERT_EQ(n, 24);  // 24 bytes need no padding
  for (int i = 0; i < 6; ++i) {
    const uint32_t p = argb[i];
    const unsigned char want[4] = {
        static_cast<unsigned char>(p), static_cast<unsigned char>(p >> 8),
        static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 24)};
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(bytes[i * 4 + c], want[c]) << "pixel " << i << " byte " << c;
  }
}

TEST_F(RemoteControlTest, WithdrawingReleasesWhatTheSupporterHolds) {
  listener_->Take();
  Send(Scan(0x1D, true));  // left Ctrl, never released by the supporter
  Send(Mouse(10, 20, mf::kLeftDown));
  ASSERT_TRUE(listener_->WaitFor(KeyPress, kLeftCtrl));
  ASSERT_TRUE(listener_->WaitFor(ButtonPress, 1));
  conductor_->WithdrawMouse();
  EXPECT_TRUE(listener_->WaitFor(KeyRelease, kLeftCtrl));
  EXPECT_TRUE(listener_->WaitFor(ButtonRelease, 1));
  conductor_->ShareMouse();
}

// A supporter whose connection ends without a word (a closed tab) can no
// longer release what it holds: the channel's end releases it. The session
// stands until the supporter leaves; then a new one starts.
TEST_F(RemoteControlTest, AConnectionClosedWithoutByeReleasesWhatItHolds) {
  listener_->Take();
  Send(Scan(0x1D, true));  // left Ctrl
  Send(Mouse(10, 20, mf::kLeftDown));
  ASSERT_TRUE(listener_->WaitFor(KeyPress, kLeftCtrl));
  ASSERT_TRUE(listener_->WaitFor(ButtonPress, 1));
  ASSERT_EQ(supporter_->Call("close"), Json::Value(true));
  EXPECT_TRUE(listener_->WaitFor(KeyRelease, kLeftCtrl));
  EXPECT_TRUE(listener_->WaitFor(ButtonRelease, 1));
  EXPECT_TRUE(conductor_->GetState().peer_connection);

  ASSERT_TRUE(supporter_->Call("leave")["ok"].asBool());
  ASSERT_TRUE(browser_->WaitForCall("onPeerDisconnected()", 10s));
  ASSERT_TRUE(StartSession()) << "no second session";
}

// A suite of its own, so a session of its own: it ends the session.
class SupporterByeTest : public RemoteControlTest {};

TEST_F(SupporterByeTest, TheSupportersByeReleasesWhatItHolds) {
  listener_->Take();
  Send(Scan(0x1D, true));  // left Ctrl
  Send(Mouse(10, 20, mf::kXDown, 1));
  ASSERT_TRUE(listener_->WaitFor(KeyPress, kLeftCtrl));
  ASSERT_TRUE(listener_->WaitFor(ButtonPress, 8));
  // BYE alone: the supporter's connection stays up, so only BYE releases.
  browser_->Clear();
  supporter_->Call("raw", "BYE");
  ASSERT_TRUE(browser_->WaitForCall("onPeerDisconnected()", 10s));
  EXPECT_TRUE(listener_->WaitFor(KeyRelease, kLeftCtrl));
  EXPECT_TRUE(listener_->WaitFor(ButtonRelease, 8));
  EXPECT_FALSE(conductor_->GetState().peer_connection);
}

// A suite of its own, so a session of its own: a flood leaves the channel busy.
class MoveFloodTest : public RemoteControlTest {};

// 100 000 moves sent at once, then a click: the moves are merged as they
// queue, so the click lands at the last position right behind them, and the
// desktop sees a number of moves bounded by the pace, not 100 000.
TEST_F(MoveFloodTest, AClickAfterAFloodOfMovesLandsAtTheLastPositionAndFewMovesReachTheDesktop) {
  constexpr int kMoves = 100000;
  Json::Value texts(Json::arrayValue);
  for (int i = 0; i < kMoves; ++i)
    texts.append(Mouse(100 + i % 400, 100 + (i / 400) % 400, mf::kMove | mf::kAbsolute));
  const int last_x = 100 + (kMoves - 1) % 400, last_y = 100 + ((kMoves - 1) / 400) % 400;
  texts.append(Mouse(last_x, last_y, mf::kLeftDown));
  texts.append(Mouse(last_x, last_y, mf::kLeftUp));
  listener_->Take();
  listener_->TakeMotions();
  Json::Value arg;
  arg["texts"] = texts;
  arg["intervalMs"] = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(supporter_->Call("paced", arg, 120000).isMember("times"));
  const auto sent = std::chrono::steady_clock::now();
  // The click comes once the moves before it have arrived (a generous
  // deadline for a loaded machine; the bound on the moves is the check).
  std::vector<XEventRecord> events;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& e : listener_->Take()) events.push_back(e);
        return std::any_of(events.begin(), events.end(),
                           [](const XEventRecord& e) { return e.type == ButtonRelease; });
      },
      60s))
      << "no click within 60 s of the last send";
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, ButtonPress);
  EXPECT_EQ(events[0].x, kLeft + last_x);
  EXPECT_EQ(events[0].y, last_y);
  EXPECT_EQ(listener_->Pointer(), (desktop::Point{kLeft + last_x, last_y}));
  // One move per pacing interval at most while they came, and a few more.
  const int motions = listener_->TakeMotions();
  const auto most = (clicked - start) / InputQueue::kMoveInterval + 10;
  EXPECT_LE(motions, most)
      << "moves reached the desktop; sent in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(sent - start).count()
      << " ms, clicked "
      << std::chrono::duration_cast<std::chrono::milliseconds>(clicked - sent).count()
      << " ms after";
  EXPECT_GT(motions, 0);
}

}  // namespace
}  // namespace deskhelp
