// The input queue on its own: which messages merge, which never do, and the
// pace of absolute moves.
#include "session/input_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/input_injector.h"

namespace deskhelp {
namespace {

using namespace std::chrono_literals;
namespace mf = desktop::mouse_flags;
using Kind = ControlMessage::Kind;

ControlMessage Mouse(int x, int y, int flags, int data = 0) {
  ControlMessage m;
  m.kind = Kind::kMouse;
  m.x = x;
  m.y = y;
  m.flags = flags;
  m.mouse_data = data;
  return m;
}
ControlMessage Move(int x, int y) { return Mouse(x, y, mf::kMove | mf::kAbsolute); }
ControlMessage Key(int code, bool pressed) {
  ControlMessage m;
  m.kind = Kind::kScanCode;
  m.code = code;
  m.pressed = pressed;
  return m;
}

std::string Name(const ControlMessage& m) {
  if (m.kind == Kind::kScanCode) return "key " + std::to_string(m.code) + (m.pressed ? "+" : "-");
  if (m.kind == Kind::kUnicodeKey) return "char " + std::to_string(m.code);
  return "mouse " + std::to_string(m.x) + "," + std::to_string(m.y) + " " +
         std::to_string(m.flags) + "/" + std::to_string(m.mouse_data);
}

// Everything queued, taken with no pacing in the way (each take later than
// the last move's interval).
std::vector<std::string> Drain(InputQueue& queue) {
  std::vector<std::string> out;
  InputQueue::Clock::time_point now{};
  ControlMessage m;
  while (!queue.empty()) {
    now += InputQueue::kMoveInterval;
    while (queue.Take(now, &m)) out.push_back(Name(m));
  }
  return out;
}

TEST(InputQueueTest, MovesMergeOnlyWithTheMoveRightBeforeAndNothingElseIsDropped) {
  const int kAbsMove = mf::kMove | mf::kAbsolute;
  const int kPress = mf::kLeftDown | mf::kMove | mf::kAbsolute;
  const std::string move = " " + std::to_string(kAbsMove) + "/0";
  struct Case {
    std::string name;
    std::vector<ControlMessage> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"the latest of a run of moves wins",
       {Move(1, 1), Move(2, 2), Move(3, 3)},
       {"mouse 3,3" + move}},
      {"a press between moves keeps its place and both sides",
       {Move(1, 1), Move(2, 2), Mouse(2, 2, kPress), Move(4, 4), Move(5, 5),
        Mouse(5, 5, mf::kLeftUp)},
       {"mouse 2,2" + move, "mouse 2,2 " + std::to_string(kPress) + "/0", "mouse 5,5" + move,
        "mouse 5,5 " + std::to_string(mf::kLeftUp) + "/0"}},
      {"wheel turns never merge, neither with moves nor with each other",
       {Move(1, 1), Mouse(0, 0, mf::kWheel, 120), Mouse(0, 0, mf::kWheel, 120), Move(2, 2)},
       {"mouse 1,1" + move, "mouse 0,0 " + std::to_string(mf::kWheel) + "/120",
        "mouse 0,0 " + std::to_string(mf::kWheel) + "/120", "mouse 2,2" + move}},
      {"keys between moves keep the order",
       {Move(1, 1), Key(0x2A, true), Move(2, 2), Move(3, 3), Key(0x2A, false)},
       {"mouse 1,1" + move, "key 42+", "mouse 3,3" + move, "key 42-"}},
      {"relative moves are not merged",
       {Mouse(1, 1, mf::kMove), Mouse(1, 1, mf::kMove)},
       {"mouse 1,1 1/0", "mouse 1,1 1/0"}},
      {"a move with a button in it is no plain move",
       {Mouse(1, 1, kPress), Mouse(2, 2, kPress)},
       {"mouse 1,1 " + std::to_string(kPress) + "/0",
        "mouse 2,2 " + std::to_string(kPress) + "/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputQueue queue;
    for (const ControlMessage& m : c.in) queue.Push(m);
    EXPECT_EQ(Drain(queue), c.out);
  }
}

TEST(InputQueueTest, AbsoluteMovesArePacedAndWhatFollowsAMoveWaitsBehindIt) {
  InputQueue queue;
  const InputQueue::Clock::time_point t0{};
  ControlMessage m;
  queue.Push(Move(1, 1));
  ASSERT_TRUE(queue.Take(t0, &m));
  queue.Push(Move(2, 2));
  queue.Push(Key(0x1E, true));
  // The second move is due one interval after the first; the key waits.
  EXPECT_FALSE(queue.Take(t0 + 1ms, &m));
  EXPECT_EQ(queue.Due(), t0 + InputQueue::kMoveInterval);
  // Moves that come meanwhile do not merge across the key.
  queue.Push(Move(3, 3));
  ASSERT_TRUE(queue.Take(queue.Due(), &m));
  EXPECT_EQ(Name(m), "mouse 2,2 " + std::to_string(mf::kMove | mf::kAbsolute) + "/0");
  ASSERT_TRUE(queue.Take(queue.Due() - 1ms, &m));  // not a move: not paced
  EXPECT_EQ(Name(m), "key 30+");
  EXPECT_FALSE(queue.Take(queue.Due() - 1ms, &m));
  ASSERT_TRUE(queue.Take(queue.Due(), &m));
  EXPECT_EQ(m.x, 3);
  EXPECT_TRUE(queue.empty());
  // A key alone is never paced, nor a relative move.
  queue.Push(Key(0x1E, false));
  queue.Push(Mouse(5, 5, mf::kMove));
  EXPECT_TRUE(queue.Take(queue.Due() - 2ms, &m));
  EXPECT_TRUE(queue.Take(queue.Due() - 2ms, &m));
}

// Moves and keys alternating never merge. At 10 000 messages a second (the
// flood of a hostile supporter) paced moves would queue them without end:
// 95 000 were waiting after 10 s. Behind a long queue moves go at once.
TEST(InputQueueTest, AFloodOfMovesBetweenKeysQueuesNoBacklog) {
  InputQueue queue;
  InputQueue::Clock::time_point now{};
  ControlMessage m;
  size_t most = 0;
  int taken = 0;
  for (int i = 0; i < 100000; ++i) {
    now += 100us;
    queue.Push(i % 2 ? Key(0x1E, i % 4 == 1) : Move(i, i));
    while (queue.Take(now, &m)) ++taken;
    most = std::max(most, queue.size());
  }
  EXPECT_LE(most, InputQueue::kMaxPacedBacklog + 1);
  EXPECT_EQ(taken + static_cast<int>(queue.size()), 100000);  // nothing dropped
}

}  // namespace
}  // namespace deskhelp
