// The supporter's input on its way to the desktop. Messages that move the
// pointer to an absolute position are injected at a bounded rate; moves that
// come faster are merged, the latest position winning. Nothing else is
// merged or dropped: presses, releases, wheel turns and keys are injected one
// for one, and in order with the moves between them (a move is never merged
// across another message). So that moves mixed with other messages cannot
// queue minutes of input either, pacing stops while a long queue waits.
//
// Not thread-safe: the RemoteControl uses it on the session's engine
// signaling thread.
#pragma once

#include <chrono>
#include <deque>

#include "session/control_message.h"

namespace deskhelp {

class InputQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // The least time between two injected moves: above what a pointer
  // delivers (browsers send a move per frame, 60 to 240 a second).
  static constexpr std::chrono::milliseconds kMoveInterval{4};
  // With more than this queued, moves are no longer paced (see Take).
  static constexpr size_t kMaxPacedBacklog = 64;

  // A move to an absolute position with no button, wheel or key in it:
  // only the position it leaves the pointer at matters.
  static bool IsAbsoluteMove(const ControlMessage& message);

  // Queues `message`; an absolute move replaces one queued right before it.
  void Push(const ControlMessage& message);
  // The next message that may be injected at `now`, taken off the queue;
  // false when the queue is empty or its first message is a move due later
  // (see Due) and no more than kMaxPacedBacklog messages wait. A move taken
  // sets when the next may go.
  bool Take(Clock::time_point now, ControlMessage* message);
  // When the waiting first message may go; only meaningful when Take said
  // false on a queue that is not empty.
  Clock::time_point Due() const { return next_move_; }

  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  // Drops what is queued (the session or the permission is over).
  void Clear() { queue_.clear(); }

 private:
  std::deque<ControlMessage> queue_;
  Clock::time_point next_move_{};
};

}  // namespace deskhelp
