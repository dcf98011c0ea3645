#include "session/input_queue.h"

#include "desktop/input_injector.h"

namespace deskhelp {

bool InputQueue::IsAbsoluteMove(const ControlMessage& message) {
  namespace mf = desktop::mouse_flags;
  return message.kind == ControlMessage::Kind::kMouse &&
         message.flags == (mf::kMove | mf::kAbsolute);
}

void InputQueue::Push(const ControlMessage& message) {
  if (IsAbsoluteMove(message) && !queue_.empty() && IsAbsoluteMove(queue_.back())) {
    queue_.back() = message;
    return;
  }
  queue_.push_back(message);
}

bool InputQueue::Take(Clock::time_point now, ControlMessage* message) {
  if (queue_.empty()) return false;
  namespace mf = desktop::mouse_flags;
  // Relative moves are not paced: they cannot be merged (each goes by its
  // own numbers), so pacing them would only queue them longer.
  const bool move =
      queue_.front().kind == ControlMessage::Kind::kMouse &&
      (queue_.front().flags & (mf::kMove | mf::kAbsolute)) == (mf::kMove | mf::kAbsolute);
  // Behind a long queue a move goes at once: moves that alternate with other
  // messages never merge, and pacing them would let such a flood queue
  // input for minutes.
  if (move && now < next_move_ && queue_.size() <= kMaxPacedBacklog) return false;
  *message = queue_.front();
  queue_.pop_front();
  if (move) next_move_ = now + kMoveInterval;
  return true;
}

}  // namespace deskhelp
