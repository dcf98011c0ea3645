// PassPacer's rule, on made-up pass times.
#include "capture/pass_pacer.h"

#include <gtest/gtest.h>

namespace deskhelp {
namespace {

using Sent = PassPacer::Sent;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kInterval = 1'000'000'000 / 60;
constexpr int64_t kFull = kInterval * 3 / 4;

TEST(PassPacerTest, SmallChangesSlowDownAfterASecondAndLargeOnesOrStillSpellsStartAfresh) {
  PassPacer pacer;
  int64_t at = 0;
  auto pass = [&](int64_t after_ms, Sent sent, bool interacting = false) {
    at += after_ms * kMs;
    return pacer.MinGap(sent, at, interacting, kInterval);
  };
  EXPECT_EQ(pass(0, Sent::kNothing), kFull);
  EXPECT_EQ(pass(10, Sent::kLargeChange), kFull);
  // A run of small changes: 30 a second for its first second...
  for (int i = 0; i < 31; ++i) EXPECT_EQ(pass(33, Sent::kSmallChange), 33'333'333) << i;
  EXPECT_EQ(pass(33, Sent::kSmallChange), 66'666'666) << "1023 ms into the run";
  // ...then 15 while it goes on, across passes that saw nothing.
  EXPECT_EQ(pass(67, Sent::kNothing), kFull);
  EXPECT_EQ(pass(13, Sent::kSmallChange), 66'666'666);
  // Input keeps the full rate, without ending the run.
  EXPECT_EQ(pass(67, Sent::kSmallChange, true), kFull);
  EXPECT_EQ(pass(13, Sent::kSmallChange), 66'666'666);
  // A large change ends the run: the next small one starts a new one.
  EXPECT_EQ(pass(67, Sent::kLargeChange), kFull);
  EXPECT_EQ(pass(13, Sent::kSmallChange), 33'333'333);
  for (int i = 0; i < 30; ++i) pass(33, Sent::kSmallChange);
  EXPECT_EQ(pass(34, Sent::kSmallChange), 66'666'666);
  // So does a still spell longer than the run's gap.
  EXPECT_EQ(pass(67 + 200, Sent::kSmallChange), 33'333'333);
  // Within the gap, the run goes on.
  for (int i = 0; i < 30; ++i) pass(33, Sent::kSmallChange);
  EXPECT_EQ(pass(190, Sent::kSmallChange), 66'666'666);
}

TEST(PassPacerTest, SmallIsUnderASixteenthOfTheScreen) {
  struct Case {
    int64_t pixels;
    int width, height;
    bool small;
  } cases[] = {
      {0, 1920, 1080, false},          // nothing changed
      {1, 1920, 1080, true},           // a caret
      {100 * 100, 1920, 1080, true},   // a small object
      {129'599, 1920, 1080, true},     // just under 1920 * 1080 / 16
      {129'600, 1920, 1080, false},    //
      {560 * 380, 1920, 1080, false},  // a dragged window
      {19'199, 640, 480, true},        // the same share of a smaller screen
      {19'200, 640, 480, false},       //
      {2'073'600, 1920, 1080, false},  // the whole screen
  };
  for (const Case& c : cases)
    EXPECT_EQ(PassPacer::IsSmall(c.pixels, c.width, c.height), c.small) << c.pixels;
}

}  // namespace
}  // namespace deskhelp
