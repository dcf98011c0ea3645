// The supporter's control of the desktop: the messages on the session's data
// channel become input through this session's injector while the person
// allows it, and the host's reports (keyboard layout, size of the primary
// screen, cursor shapes) go the other way.
//
// Threads and guarding
// --------------------
//   engine signaling thread of the session (checked in every build; bound by
//   BeginSession, which runs there first):
//                            injector_, screen_, desktop_failed_, in_session_,
//                            input_queue_, input_wake_pending_
//   under mutex_ (short, never across a channel call):
//                            data_channel_, open_reports_sent_,
//                            pending_cursor_
//   atomic:                  remote_input_allowed_ (UI writes, engine reads)
//   constant:                input_activity_, desktop_
//
// The injector is bound to the thread that first used it, so it is made
// there and released there by EndSession, before that thread goes. One
// RemoteControl serves every session of its Conductor; whether input is
// allowed outlives the sessions.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/thread_check.h"
#include "capture/cursor_observer.h"
#include "capture/input_activity.h"
#include "desktop/input_injector.h"
#include "desktop/screen_size.h"
#include "rtc/peer_connection_interface.h"
#include "session/input_queue.h"

namespace deskhelp {

class RemoteControl : public rtcengine::DataChannelObserver, public CursorObserver {
 public:
  // How a session reaches the desktop; both return null with the reason in
  // `error` when they cannot. Called on the engine signaling thread.
  struct Desktop {
    std::function<std::unique_ptr<desktop::InputInjector>(std::string* error)> make_injector;
    std::function<std::unique_ptr<desktop::PrimaryScreen>(std::string* error)> make_screen;
  };
  // The display DISPLAY names.
  static Desktop DisplayDesktop();

  explicit RemoteControl(Desktop desktop = DisplayDesktop());
  // After EndSession (or with no session begun).
  ~RemoteControl() override;
  RemoteControl(const RemoteControl&) = delete;
  RemoteControl& operator=(const RemoteControl&) = delete;

  // ---- any thread ----
  void SetInputAllowed(bool allowed) { remote_input_allowed_ = allowed; }
  bool input_allowed() const { return remote_input_allowed_; }
  // Noted for each injected event; the session's screen capturer reads it.
  const std::shared_ptr<InputActivity>& input_activity() const { return input_activity_; }
  bool HasChannel();
  // Lets go of the session's channel (teardown) and returns it for closing;
  // the reports due on it are dropped from here on.
  std::shared_ptr<rtcengine::DataChannelInterface> TakeChannel();

  // ---- engine signaling thread of the session ----
  // On the new session's engine signaling thread, before anything else of
  // the session reaches this object: binds it to that thread.
  void BeginSession();
  // Takes `channel` (already observed by this object) as the session's
  // channel and returns the one held before, which is released without
  // unregistering: its messages are still ours.
  std::shared_ptr<rtcengine::DataChannelInterface> SetChannel(
      std::shared_ptr<rtcengine::DataChannelInterface> channel);
  // Releases what the supporter holds down.
  void ReleaseHeldInput();
  // Tells the supporter whether input is allowed now, once the channel in
  // use is open; sent when it opens and after each change, all on this
  // thread, so that the last report says what holds.
  void SendControlState();
  // Releases what is held and the injector and screen; no injector is made
  // again until the next BeginSession.
  void EndSession();

  // rtcengine::DataChannelObserver
  void OnStateChange() override;
  void OnMessage(const rtcengine::DataBuffer& buffer) override;

  // ---- capture thread ----
  // CursorObserver
  void OnMouseCursor(std::unique_ptr<MouseCursor> cursor) override;

 private:
  // The injector and screen of this session, made on first use; false (and
  // both null) when the display cannot be reached or the session is over.
  bool EnsureDesktop();
  void SendKeyboardLayout(const std::shared_ptr<rtcengine::DataChannelInterface>& channel);
  // True when the channel took the report.
  bool SendResolution(const std::shared_ptr<rtcengine::DataChannelInterface>& channel);
  void SendControlState(const std::shared_ptr<rtcengine::DataChannelInterface>& channel);
  std::shared_ptr<rtcengine::DataChannelInterface> CurrentDataChannel();
  // The supporter's input, queued (input_queue.h) and injected as it may go:
  // what is due now at once, a paced move when its time comes.
  void QueueInput(const ControlMessage& message);
  void InjectQueuedInput();

  const Desktop desktop_;
  const std::shared_ptr<InputActivity> input_activity_ = std::make_shared<InputActivity>();
  std::atomic<bool> remote_input_allowed_{true};

  ThreadChecker engine_thread_;
  std::unique_ptr<desktop::InputInjector> injector_;
  std::unique_ptr<desktop::PrimaryScreen> screen_;
  bool desktop_failed_ = false;  // tried once this session; not again
  bool in_session_ = false;
  InputQueue input_queue_;
  bool input_wake_pending_ = false;  // a delayed InjectQueuedInput is posted

  std::mutex mutex_;
  std::shared_ptr<rtcengine::DataChannelInterface> data_channel_;
  // The keyboard layout and resolution went out on data_channel_ once it
  // was open; cursor shapes wait for them so that the layout comes first.
  bool open_reports_sent_ = false;
  // The latest shape reported before then, sent right after them.
  std::unique_ptr<MouseCursor> pending_cursor_;
};

}  // namespace deskhelp
