#include "session/remote_control.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/logging.h"
#include "desktop/keyboard_layout.h"
#include "rtc/thread.h"
#include "session/control_message.h"
#include "session/host_reports.h"

namespace deskhelp {

using rtcengine::DataChannelInterface;

RemoteControl::Desktop RemoteControl::DisplayDesktop() {
  Desktop desktop;
  desktop.make_injector = [](std::string* error) {
    return desktop::InputInjector::Create({}, error);
  };
  desktop.make_screen = [](std::string* error) {
    return desktop::PrimaryScreen::Create({}, error);
  };
  return desktop;
}

RemoteControl::RemoteControl(Desktop desktop) : desktop_(std::move(desktop)) {}

RemoteControl::~RemoteControl() {
  // Bound to an engine thread: EndSession releases it there.
  DH_CHECK(!injector_);
}

bool RemoteControl::HasChannel() {
  std::lock_guard lock(mutex_);
  return data_channel_ != nullptr;
}

std::shared_ptr<DataChannelInterface> RemoteControl::TakeChannel() {
  std::lock_guard lock(mutex_);
  open_reports_sent_ = false;
  pending_cursor_.reset();
  return std::exchange(data_channel_, nullptr);
}

std::shared_ptr<DataChannelInterface> RemoteControl::CurrentDataChannel() {
  std::lock_guard lock(mutex_);
  return data_channel_;
}

// ---- engine signaling thread -------------------------------------------------------

void RemoteControl::BeginSession() {
  engine_thread_.Detach();
  DH_CHECK_THREAD(engine_thread_);
  in_session_ = true;
  // A wake-up of the last session's went with its thread.
  input_wake_pending_ = false;
}

std::shared_ptr<DataChannelInterface> RemoteControl::SetChannel(
    std::shared_ptr<DataChannelInterface> channel) {
  DH_CHECK_THREAD(engine_thread_);
  std::lock_guard lock(mutex_);
  open_reports_sent_ = false;
  return std::exchange(data_channel_, std::move(channel));
}

void RemoteControl::EndSession() {
  DH_CHECK_THREAD(engine_thread_);
  // Nothing the supporter held stays down in the person's desktop.
  ReleaseHeldInput();
  injector_.reset();
  screen_.reset();
  desktop_failed_ = false;
  in_session_ = false;
}

bool RemoteControl::EnsureDesktop() {
  DH_CHECK_THREAD(engine_thread_);
  if (injector_) return true;
  if (desktop_failed_ || !in_session_) return false;
  std::string error;
  injector_ = desktop_.make_injector(&error);
  if (injector_) screen_ = desktop_.make_screen(&error);
  if (!injector_ || !screen_) {
    DH_LOG(ERROR) << "No input to the desktop in this session: " << error;
    injector_.reset();
    screen_.reset();
    desktop_failed_ = true;
    return false;
  }
  return true;
}

void RemoteControl::ReleaseHeldInput() {
  DH_CHECK_THREAD(engine_thread_);
  // What waits was sent before: it must not press anything again after.
  input_queue_.Clear();
  if (injector_) injector_->ReleaseAll();
}

void RemoteControl::SendKeyboardLayout(const std::shared_ptr<DataChannelInterface>& channel) {
  if (!ChannelHeld(channel)) return;
  const uint16_t language = EnsureDesktop() ? injector_->GetKeyboardLanguageId() : 0;
  SendReport(channel, KeyboardLayoutReport(desktop::KeyboardLayoutName(language)));
}

bool RemoteControl::SendResolution(const std::shared_ptr<DataChannelInterface>& channel) {
  if (!ChannelHeld(channel)) return false;
  const desktop::Size size = EnsureDesktop() ? screen_->GetSize() : desktop::Size{};
  return SendReport(channel, ResolutionReport(size.width, size.height));
}

void RemoteControl::SendControlState(const std::shared_ptr<DataChannelInterface>& channel) {
  if (!ChannelHeld(channel)) return;
  SendReport(channel, ControlStateReport(remote_input_allowed_));
}

void RemoteControl::SendControlState() {
  DH_CHECK_THREAD(engine_thread_);
  auto channel = CurrentDataChannel();
  if (!channel || channel->state() != DataChannelInterface::kOpen) return;
  SendControlState(channel);
}

void RemoteControl::OnStateChange() {
  DH_CHECK_THREAD(engine_thread_);
  // Called with the channel's own lock held: only Send may be used on it here.
  auto channel = CurrentDataChannel();
  SendKeyboardLayout(channel);
  if (SendResolution(channel)) {
    // The channel is open (it took the report): cursor shapes may follow.
    SendControlState(channel);
    std::lock_guard lock(mutex_);
    if (data_channel_ == channel) {
      open_reports_sent_ = true;
      // Sent under the lock, so that a newer shape from the capture thread
      // (which waits for it) cannot go before it.
      if (pending_cursor_) SendReport(channel, MouseCursorReport(*pending_cursor_));
    }
    pending_cursor_.reset();
  }
  // Once the channel in use is no longer open the supporter cannot send the
  // releases of what it holds down: release it all here. The state is read
  // after this call has returned and the channel's lock is free.
  rtcengine::Thread::Current()->Post([this] {
    DH_CHECK_THREAD(engine_thread_);
    auto in_use = CurrentDataChannel();
    if (!in_use || in_use->state() != DataChannelInterface::kOpen) ReleaseHeldInput();
  });
}

void RemoteControl::OnMessage(const rtcengine::DataBuffer& buffer) {
  DH_CHECK_THREAD(engine_thread_);
  const ControlMessage message = ReadAndLogControlMessage(buffer.data);
  // The flag is read as a message arrives and again as it is injected: a
  // message under way when input is withdrawn is still injected, and the
  // release that follows the withdrawal runs after it on this thread.
  if (!remote_input_allowed_) return;
  if (message.kind == ControlMessage::Kind::kUnparsable ||
      message.kind == ControlMessage::Kind::kIgnored)
    return;
  QueueInput(message);
}

void RemoteControl::QueueInput(const ControlMessage& message) {
  DH_CHECK_THREAD(engine_thread_);
  input_queue_.Push(message);
  InjectQueuedInput();
}

void RemoteControl::InjectQueuedInput() {
  DH_CHECK_THREAD(engine_thread_);
  rtcengine::Thread* thread = rtcengine::Thread::Current();
  DH_CHECK(thread);
  ControlMessage message;
  if (input_queue_.Take(InputQueue::Clock::now(), &message)) {
    if (!remote_input_allowed_ || !EnsureDesktop()) {
      input_queue_.Clear();
      return;
    }
    if (InjectControlMessage(message, injector_.get())) input_activity_->Note();
    // One message a task: a character may wait seconds for its application,
    // and stopping the thread (the session's end) drops what is left
    // rather than waiting for all of it to be typed.
    if (!input_queue_.empty() && !input_wake_pending_) {
      input_wake_pending_ = true;
      thread->Post([this] {
        input_wake_pending_ = false;
        InjectQueuedInput();
      });
    }
    return;
  }
  if (input_queue_.empty() || input_wake_pending_) return;
  // A paced move waits; what comes meanwhile queues behind it, and moves
  // merge. The wake-up may come after the session (the queue is empty then).
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(input_queue_.Due() - InputQueue::Clock::now());
  input_wake_pending_ = true;
  thread->PostDelayed(
      [this] {
        input_wake_pending_ = false;
        InjectQueuedInput();
      },
      std::max(wait, std::chrono::milliseconds(1)));
}

// ---- capture thread -------------------------------------------------------------------

void RemoteControl::OnMouseCursor(std::unique_ptr<MouseCursor> cursor) {
  // Our own reference: teardown may release the member meanwhile, and a
  // closed channel refuses the send.
  std::shared_ptr<DataChannelInterface> channel;
  {
    std::lock_guard lock(mutex_);
    channel = data_channel_;
    if (!ChannelHeld(channel) || !cursor) return;
    // The channel opens on the engine's network thread before its signaling
    // thread sends the open reports: a shape sent in between would overtake
    // the keyboard layout. The latest such shape goes right after them.
    if (!open_reports_sent_) {
      pending_cursor_ = std::move(cursor);
      return;
    }
  }
  SendReport(channel, MouseCursorReport(*cursor));
}

}  // namespace deskhelp
