// The RemoteControl on its own: a recording injector and screen stand for
// the desktop, a recording channel for the supporter's data channel, and an
// engine thread of the test's stands for the session's signaling thread.
// What whole sessions cannot show: the thread check stops a call from
// another thread, and an injector is never made outside a session.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/thread.h"
#include "session/remote_control.h"

namespace deskhelp {
namespace {

using namespace std::chrono_literals;
using rtcengine::DataChannelInterface;

std::string Scan(int code, bool pressed) {
  return "{\"type\":\"keyboard\",\"scancode\":" + std::to_string(code) +
         ",\"pressed\":" + (pressed ? "true" : "false") + "}";
}

// What reached the desktop, in order, and how many injectors were made.
struct DesktopRecord {
  std::mutex mutex;
  std::vector<std::string> calls;
  int injectors = 0;
  // Runs on the engine thread in the first scan code's injection.
  std::function<void()> on_first_scan;

  void Add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

class RecordingInjector : public desktop::InputInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<DesktopRecord> record) : record_(std::move(record)) {}
  void InjectMouseEvent(int32_t x, int32_t y, int32_t, int32_t) override {
    record_->Add("mouse " + std::to_string(x) + " " + std::to_string(y));
  }
  void InjectUnicodeKey(int32_t code_unit) override {
    record_->Add("unicode " + std::to_string(code_unit));
  }
  void InjectScanCode(int32_t scan_code, bool pressed) override {
    record_->Add("scan " + std::to_string(scan_code) + (pressed ? " down" : " up"));
    if (auto hook = std::exchange(record_->on_first_scan, nullptr)) hook();
  }
  bool IsNumLockOn() override { return false; }
  void SyncNumLock(bool) override {}
  uint16_t GetKeyboardLanguageId() override { return 0x0409; }
  void ReleaseAll() override { record_->Add("release"); }

 private:
  const std::shared_ptr<DesktopRecord> record_;
};

class FixedScreen : public desktop::PrimaryScreen {
 public:
  desktop::Rect GetRect() override { return desktop::Rect::MakeXYWH(320, 0, 960, 720); }
};

class RecordingChannel : public DataChannelInterface {
 public:
  void RegisterObserver(rtcengine::DataChannelObserver*) override {}
  void UnregisterObserver() override {}
  std::string label() const override { return "control"; }
  int id() const override { return 0; }
  DataState state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  uint64_t buffered_amount() const override { return 0; }
  bool Send(const rtcengine::DataBuffer& buffer) override {
    std::lock_guard lock(mutex_);
    if (state_ != kOpen) return false;
    sent_.push_back(buffer.data);
    return true;
  }
  void Close() override {}

  void SetState(DataState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  // The "type" member of each report sent.
  std::vector<std::string> SentTypes() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> types;
    for (const std::string& text : sent_) {
      const size_t at = text.find("\"type\" : \"");
      types.push_back(
          at == std::string::npos ? text : text.substr(at + 10, text.find('"', at + 10) - at - 10));
    }
    return types;
  }
  // The width of each mouse_cursor report sent.
  std::vector<int> CursorWidths() {
    std::lock_guard lock(mutex_);
    std::vector<int> widths;
    for (const std::string& text : sent_) {
      if (text.find("\"mouse_cursor\"") == std::string::npos) continue;
      const size_t at = text.find("\"width\" : ");
      widths.push_back(at == std::string::npos ? -1 : std::stoi(text.substr(at + 10)));
    }
    return widths;
  }
  // The types, control_state with its "allowed".
  std::vector<std::string> SentTexts() {
    std::vector<std::string> out = SentTypes();
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != "control_state") continue;
      out[i] += sent_[i].find("\"allowed\" : true") != std::string::npos ? " true" : " false";
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  DataState state_ = kOpen;
  std::vector<std::string> sent_;
};

std::unique_ptr<MouseCursor> Cursor(int width = 1) {
  auto pixels = std::make_shared<std::vector<uint8_t>>(4 * width, 0xFF);
  auto image =
      std::make_unique<desktop::Frame>(desktop::Size{width, 1}, 4 * width, pixels->data(), pixels);
  return std::make_unique<MouseCursor>(std::move(image), desktop::Point{0, 0});
}

class RemoteControlUnitTest : public ::testing::Test {
 protected:
  RemoteControlUnitTest() {
    RemoteControl::Desktop desktop;
    desktop.make_injector = [record = record_](std::string*) {
      ++record->injectors;
      return std::make_unique<RecordingInjector>(record);
    };
    desktop.make_screen = [](std::string*) { return std::make_unique<FixedScreen>(); };
    control_ = std::make_unique<RemoteControl>(std::move(desktop));
    engine_.Start();
    OnEngine([&] { control_->BeginSession(); });
  }
  ~RemoteControlUnitTest() override {
    OnEngine([&] {
      control_->EndSession();
      control_->TakeChannel();
    });
    engine_.Stop();
  }

  template <typename F>
  void OnEngine(F&& task) {
    engine_.Invoke(std::forward<F>(task));
  }
  void Message(const std::string& text) {
    OnEngine([&] { control_->OnMessage(rtcengine::DataBuffer(text)); });
  }
  // Runs what the engine thread had queued before.
  void Settle() {
    OnEngine([] {});
  }

  const std::shared_ptr<DesktopRecord> record_ = std::make_shared<DesktopRecord>();
  const std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  rtcengine::Thread engine_{"rtc-signaling"};
  std::unique_ptr<RemoteControl> control_;
};

TEST_F(RemoteControlUnitTest, InputIsInjectedAndNotedOnlyWhileAllowed) {
  OnEngine([&] { control_->SetChannel(channel_); });
  EXPECT_FALSE(control_->input_activity()->Recent(1h));
  Message(Scan(0x1E, true));
  EXPECT_EQ(record_->Take(), std::vector<std::string>{"scan 30 down"});
  EXPECT_TRUE(control_->input_activity()->Recent(1h));

  control_->SetInputAllowed(false);
  EXPECT_FALSE(control_->input_allowed());
  Message(Scan(0x1E, false));
  Message(R"({"type":"keyboard","unicode":233})");
  EXPECT_TRUE(record_->Take().empty());

  control_->SetInputAllowed(true);
  Message(Scan(0x1E, false));
  EXPECT_EQ(record_->Take(), std::vector<std::string>{"scan 30 up"});
  EXPECT_EQ(record_->injectors, 1);
}

TEST_F(RemoteControlUnitTest, TheSessionsEndReleasesWhatIsHeldAndMakesNoInjectorAfter) {
  OnEngine([&] { control_->SetChannel(channel_); });
  Message(Scan(0x1D, true));
  OnEngine([&] { control_->EndSession(); });
  EXPECT_EQ(record_->Take(), (std::vector<std::string>{"scan 29 down", "release"}));

  // A message still on its way after the end reaches nothing.
  Message(Scan(0x1D, true));
  EXPECT_TRUE(record_->Take().empty());
  EXPECT_EQ(record_->injectors, 1);

  // The next session makes an injector of its own.
  OnEngine([&] { control_->BeginSession(); });
  Message(Scan(0x1D, false));
  EXPECT_EQ(record_->Take(), std::vector<std::string>{"scan 29 up"});
  EXPECT_EQ(record_->injectors, 2);
}

TEST_F(RemoteControlUnitTest, LayoutThenResolutionOnOpenAndCursorShapesOnlyAfterThem) {
  OnEngine([&] { control_->SetChannel(channel_); });
  // Before the open reports: held, and only the latest goes after them.
  control_->OnMouseCursor(Cursor(2));
  control_->OnMouseCursor(Cursor(3));
  EXPECT_TRUE(channel_->SentTypes().empty());
  OnEngine([&] { control_->OnStateChange(); });
  control_->OnMouseCursor(Cursor(1));
  EXPECT_EQ(channel_->SentTypes(),
            (std::vector<std::string>{"keyboard_layout", "resolution", "control_state",
                                      "mouse_cursor", "mouse_cursor"}));
  EXPECT_EQ(channel_->CursorWidths(), (std::vector<int>{3, 1}));
  // The open reports again (a second state change): the held shape went.
  OnEngine([&] { control_->OnStateChange(); });
  EXPECT_EQ(channel_->CursorWidths(), (std::vector<int>{3, 1}));

  // A channel taken by teardown gets nothing more, and a shape held for it
  // does not go to the next one.
  EXPECT_EQ(control_->TakeChannel(), channel_);
  EXPECT_FALSE(control_->HasChannel());
  control_->OnMouseCursor(Cursor());
  EXPECT_EQ(channel_->SentTypes().size(), 8u);
  const auto next = std::make_shared<RecordingChannel>();
  OnEngine([&] { control_->SetChannel(next); });
  control_->OnMouseCursor(Cursor(4));
  control_->TakeChannel();
  OnEngine([&] { control_->SetChannel(next); });
  OnEngine([&] { control_->OnStateChange(); });
  EXPECT_TRUE(next->CursorWidths().empty());
}

TEST_F(RemoteControlUnitTest, ControlStateSaysTheSettingOnceTheChannelIsOpen) {
  OnEngine([&] { control_->SetChannel(channel_); });
  control_->SetInputAllowed(false);
  // Not open yet: nothing goes, the open reports will carry it.
  channel_->SetState(DataChannelInterface::kConnecting);
  OnEngine([&] { control_->SendControlState(); });
  EXPECT_TRUE(channel_->SentTypes().empty());
  channel_->SetState(DataChannelInterface::kOpen);
  OnEngine([&] { control_->OnStateChange(); });
  control_->SetInputAllowed(true);
  OnEngine([&] { control_->SendControlState(); });
  EXPECT_EQ(channel_->SentTexts(),
            (std::vector<std::string>{"keyboard_layout", "resolution", "control_state false",
                                      "control_state true"}));
  // Without a channel: nothing, and no crash.
  control_->TakeChannel();
  OnEngine([&] { control_->SendControlState(); });
  EXPECT_EQ(channel_->SentTypes().size(), 4u);
}

TEST_F(RemoteControlUnitTest, AChannelNoLongerOpenReleasesWhatIsHeld) {
  OnEngine([&] { control_->SetChannel(channel_); });
  Message(Scan(0x1D, true));
  OnEngine([&] { control_->OnStateChange(); });  // open: nothing to release
  Settle();
  EXPECT_EQ(record_->Take(), std::vector<std::string>{"scan 29 down"});

  channel_->SetState(DataChannelInterface::kClosed);
  OnEngine([&] { control_->OnStateChange(); });
  Settle();
  EXPECT_EQ(record_->Take(), std::vector<std::string>{"release"});
}

TEST_F(RemoteControlUnitTest, NoDesktopMeansNoInputAndEmptyReports) {
  RemoteControl::Desktop none;
  none.make_injector = [](std::string* error) {
    *error = "no display";
    return std::unique_ptr<desktop::InputInjector>();
  };
  none.make_screen = [](std::string*) { return std::unique_ptr<desktop::PrimaryScreen>(); };
  RemoteControl control(std::move(none));
  OnEngine([&] {
    control.BeginSession();
    control.SetChannel(channel_);
    control.OnStateChange();
    control.OnMessage(rtcengine::DataBuffer(Scan(0x1E, true)));
    control.EndSession();
    control.TakeChannel();
  });
  Settle();  // the check OnStateChange left behind runs while `control` lives
  EXPECT_EQ(channel_->SentTypes(),
            (std::vector<std::string>{"keyboard_layout", "resolution", "control_state"}));
}

// A flood of moves queued faster than they can go is merged: the latest
// position wins, nothing else is lost, and the order holds.
TEST_F(RemoteControlUnitTest, AFloodOfMovesIsMergedAndTheClickAfterItLandsWhereTheyEnded) {
  OnEngine([&] { control_->SetChannel(channel_); });
  const int kAbsMove = desktop::mouse_flags::kMove | desktop::mouse_flags::kAbsolute;
  auto move = [&](int x, int y) {
    return "{\"type\":\"mousemove\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
           ",\"flags\":" + std::to_string(kAbsMove) + "}";
  };
  const auto start = std::chrono::steady_clock::now();
  OnEngine([&] {
    for (int i = 1; i <= 100000; ++i)
      control_->OnMessage(rtcengine::DataBuffer(move(i % 900, i % 700)));
    control_->OnMessage(rtcengine::DataBuffer("{\"type\":\"mousemove\",\"x\":0,\"y\":0,\"flags\":" +
                                              std::to_string(desktop::mouse_flags::kLeftDown) +
                                              "}"));
    control_->OnMessage(rtcengine::DataBuffer(Scan(0x1E, true)));
  });
  const auto queued = std::chrono::steady_clock::now() - start;
  std::vector<std::string> calls;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while ((calls.empty() || calls.back() != "scan 30 down") &&
         std::chrono::steady_clock::now() < end) {
    for (auto& call : record_->Take()) calls.push_back(std::move(call));
    std::this_thread::sleep_for(1ms);
  }
  // The last position, then the press (at no position of its own) and the key.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front(), "mouse 1 1");
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{
                "mouse " + std::to_string(100000 % 900) + " " + std::to_string(100000 % 700),
                "mouse 0 0", "scan 30 down"}));
  // Moves went at the pace, the rest merged: one per interval while they
  // were queued, and the one that waited.
  const auto most = queued / InputQueue::kMoveInterval + 2;
  EXPECT_LE(static_cast<long>(calls.size() - 2), static_cast<long>(most));
}

// Queued input goes one message a task: another task of the thread (its
// stop, at the session's end) runs between two, and need not wait for a
// whole burst to be typed.
TEST_F(RemoteControlUnitTest, QueuedInputGoesOneMessageATask) {
  OnEngine([&] { control_->SetChannel(channel_); });
  record_->on_first_scan = [&] {
    rtcengine::Thread::Current()->Post([&] { record_->Add("another task"); });
  };
  const int kAbsMove = desktop::mouse_flags::kMove | desktop::mouse_flags::kAbsolute;
  auto move = [&](int x) {
    return "{\"type\":\"mousemove\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(x) +
           ",\"flags\":" + std::to_string(kAbsMove) + "}";
  };
  OnEngine([&] {
    control_->OnMessage(rtcengine::DataBuffer(move(1)));
    // Waits for its pace, and the keys behind it.
    control_->OnMessage(rtcengine::DataBuffer(move(2)));
    for (int code = 30; code < 33; ++code)
      control_->OnMessage(rtcengine::DataBuffer(Scan(code, true)));
  });
  std::vector<std::string> calls;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (calls.size() < 6 && std::chrono::steady_clock::now() < end) {
    for (auto& call : record_->Take()) calls.push_back(std::move(call));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"mouse 1 1", "mouse 2 2", "scan 30 down",
                                             "another task", "scan 31 down", "scan 32 down"}));
}

// Every entry point bound to the engine thread stops the process when it is
// called from another one, in every build.
using RemoteControlUnitDeathTest = RemoteControlUnitTest;

TEST_F(RemoteControlUnitDeathTest, EngineEntryPointsOnAnotherThreadStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char kCheck[] = "Check failed: \\(engine_thread_\\).CalledOnValidThread\\(\\)";
  EXPECT_DEATH(control_->OnMessage(rtcengine::DataBuffer(Scan(0x1E, true))), kCheck);
  EXPECT_DEATH(control_->OnStateChange(), kCheck);
  EXPECT_DEATH(control_->SetChannel(channel_), kCheck);
  EXPECT_DEATH(control_->ReleaseHeldInput(), kCheck);
  EXPECT_DEATH(control_->SendControlState(), kCheck);
  EXPECT_DEATH(control_->EndSession(), kCheck);
}

}  // namespace
}  // namespace deskhelp
