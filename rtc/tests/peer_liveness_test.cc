#include "rtc/peer_liveness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deskhelp::rtcengine {
namespace {

using std::chrono::milliseconds;
using Clock = SilenceJudge::Clock;

// A peer's packets in time: at each check (every half second of `ms`), how
// many have come so far; the time at which the judge first says "gone", or
// -1 for never.
struct Case {
  std::string name;
  int arm_at_ms;
  // The times (ms) at which packets arrive.
  std::vector<int> packets;
  int run_ms;
  // A stretch in which the host's checks do not run (its own stall).
  int stall_from_ms = -1;
  int stall_to_ms = -1;
  int gone_at_least_ms;  // -1: never gone
  int gone_at_most_ms;
};

std::vector<int> Every(int period_ms, int from_ms, int to_ms) {
  std::vector<int> times;
  for (int t = from_ms; t < to_ms; t += period_ms) times.push_back(t);
  return times;
}

// Packets every 100 ms, none read from 15 s to 36 s.
std::vector<int> Stalled() {
  std::vector<int> times = Every(100, 200, 15000);
  for (int t : Every(100, 36000, 60000)) times.push_back(t);
  return times;
}

int GoneAt(const Case& c) {
  SilenceJudge judge;
  const Clock::time_point start{};
  size_t arrived = 0;
  const int period = static_cast<int>(SilenceJudge::kCheckPeriod.count());
  for (int t = 0; t <= c.run_ms; t += period) {
    if (t >= c.stall_from_ms && t < c.stall_to_ms) continue;
    while (arrived < c.packets.size() && c.packets[arrived] <= t) ++arrived;
    if (t == c.arm_at_ms) judge.Arm(start + milliseconds(t));
    if (judge.Check(arrived, start + milliseconds(t))) return t;
  }
  return -1;
}

TEST(SilenceJudgeTest, JudgesAGoneBrowserSoonAndASlowOrStalledPeerNever) {
  const std::vector<Case> cases = {
      // Chromium: congestion feedback every 100 ms, then killed at 20 s.
      {"browser gone", 0, Every(100, 200, 20000), 60000, -1, -1, 20000 + 6000, 20000 + 7000},
      // Chromium's receiver reports about every second, killed at 20 s.
      {"reports gone", 0, Every(1000, 300, 20000), 60000, -1, -1, 19300 + 6000, 19300 + 7000},
      // Killed before its rhythm is known: the longer limit.
      {"gone early", 0, {300, 1300}, 60000, -1, -1, 10000, 1300 + 10000},
      // GStreamer's receiver reports every 2.5 to 7.5 s: never judged.
      {"slow reporter",
       0,
       {1000, 3500, 11000, 13500, 21000, 24000, 31500, 34000, 41500, 44000, 51500, 54000, 61500},
       62000,
       -1,
       -1,
       -1,
       -1},
      // The host stalls for 20 s and reads nothing until a second after:
      // the peer is not blamed.
      {"host stalled", 0, Stalled(), 60000, 15000, 35000, -1, -1},
      // Before its video is sent a peer may be silent (data only).
      {"not armed", 60000, {100, 200}, 59500, -1, -1, -1, -1},
      // Armed, but the peer has sent nothing since: not judged.
      {"never heard", 0, {}, 60000, -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int gone = GoneAt(c);
    if (c.gone_at_least_ms < 0) {
      EXPECT_EQ(gone, -1);
    } else {
      EXPECT_GE(gone, c.gone_at_least_ms);
      EXPECT_LE(gone, c.gone_at_most_ms);
    }
  }
}

TEST(SilenceJudgeTest, AllowsThreeLongestGapsWithinItsLimits) {
  SilenceJudge judge;
  const Clock::time_point start{};
  judge.Arm(start);
  uint64_t count = 0;
  int t = 0;
  auto check = [&](bool packet) {
    if (packet) ++count;
    judge.Check(count, start + milliseconds(t));
    t += 500;
  };
  auto allowed = [&] { return judge.Allowed(start + milliseconds(t)); };
  check(true);
  EXPECT_EQ(allowed(), SilenceJudge::kUnlearnedLimit);
  for (int i = 0; i < SilenceJudge::kLearnedGaps; ++i) check(true);
  EXPECT_EQ(allowed(), SilenceJudge::kSilenceLimit);
  for (int i = 0; i < 7; ++i) check(false);  // 4 s without a packet, then one
  check(true);
  EXPECT_EQ(allowed(), milliseconds(12000));
  for (int i = 0; i < 40; ++i) check(false);
  check(true);
  EXPECT_EQ(allowed(), SilenceJudge::kLongestLimit);
}

}  // namespace
}  // namespace deskhelp::rtcengine
