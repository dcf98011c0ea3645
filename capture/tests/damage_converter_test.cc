// DamageConverter: after any sequence of changed rectangles, with buffers
// held elsewhere meanwhile, each picture must equal a full conversion of the
// same frame, and held pictures must never be written.
#include "capture/damage_converter.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <deque>
#include <random>
#include <string>

namespace deskhelp {
namespace {

using desktop::Rect;
using desktop::Region;
using desktop::Size;

struct Step {
  std::vector<Rect> changed;  // painted with new pixels, and noted
  bool convert = true;        // false: noted only, as a frame the rate limit drops
};

struct Case {
  std::string name;
  Size size;
  size_t held;  // pictures the "encoder" keeps from being reused
  std::vector<Step> steps;
};

void Paint(desktop::Frame* frame, const Rect& rect, std::mt19937* random) {
  const Rect r = rect.Intersect(Rect::MakeSize(frame->size()));
  for (int y = r.top; y < r.bottom; ++y) {
    uint8_t* row = frame->data() + static_cast<size_t>(y) * frame->stride();
    for (int x = r.left * 4; x < r.right * 4; ++x) row[x] = static_cast<uint8_t>((*random)());
  }
}

// The planes' visible bytes, which a full conversion of `frame` must match.
std::vector<uint8_t> Planes(const rtcengine::I420Buffer& b) {
  std::vector<uint8_t> out;
  auto plane = [&out](const uint8_t* data, int stride, int w, int h) {
    for (int y = 0; y < h; ++y) out.insert(out.end(), data + y * stride, data + y * stride + w);
  };
  plane(b.DataY(), b.StrideY(), b.width(), b.height());
  plane(b.DataU(), b.StrideU(), b.ChromaWidth(), b.ChromaHeight());
  plane(b.DataV(), b.StrideV(), b.ChromaWidth(), b.ChromaHeight());
  return out;
}

std::vector<uint8_t> FullConversion(const desktop::Frame& frame) {
  auto b = rtcengine::I420Buffer::Create(frame.width(), frame.height());
  libyuv::ARGBToI420(frame.data(), frame.stride(), b->MutableDataY(), b->StrideY(),
                     b->MutableDataU(), b->StrideU(), b->MutableDataV(), b->StrideV(),
                     frame.width(), frame.height());
  return Planes(*b);
}

std::vector<Step> SmallObjectMoving(int steps, int w, int h) {
  std::vector<Step> out;
  for (int i = 0; i < steps; ++i) {
    const int x = (i * 37) % (w - 40), y = (i * 23) % (h - 30);
    // The object's old and new place, odd-sized and at odd positions.
    out.push_back({{Rect::MakeXYWH(x + 1, y + 1, 33, 21), Rect::MakeXYWH(x + 38, y + 24, 1, 1)}});
  }
  return out;
}

TEST(DamageConverterTest, EveryPictureEqualsAFullConversionAndHeldPicturesStayIntact) {
  std::vector<Step> skipped_past_history(20, Step{{Rect::MakeXYWH(3, 3, 5, 5)}, false});
  skipped_past_history.push_back({{Rect::MakeXYWH(0, 0, 2, 2)}});
  const std::vector<Case> cases = {
      {"small object, encoder holds 3", {320, 240}, 3, SmallObjectMoving(40, 320, 240)},
      {"small object, nothing held", {320, 240}, 0, SmallObjectMoving(20, 320, 240)},
      {"width not a multiple of 8 (1366-like)", {342, 192}, 2, SmallObjectMoving(30, 342, 192)},
      {"odd width and height",
       {33, 17},
       2,
       {{{Rect::MakeXYWH(32, 16, 1, 1)}},
        {{Rect::MakeXYWH(0, 0, 1, 1), Rect::MakeXYWH(31, 0, 2, 17)}},
        {{Rect::MakeXYWH(5, 15, 20, 2)}},
        {{Rect::MakeXYWH(1, 1, 1, 1)}}}},
      {"overlapping rectangles and frames dropped by the rate limit",
       {64, 48},
       1,
       {{{Rect::MakeXYWH(10, 10, 20, 20), Rect::MakeXYWH(15, 15, 20, 20)}, false},
        {{Rect::MakeXYWH(1, 47, 63, 1)}, false},
        {{Rect::MakeXYWH(40, 3, 3, 3)}},
        {{}},
        {{Rect::MakeXYWH(0, 0, 64, 48)}},
        {{Rect::MakeXYWH(63, 0, 1, 48)}}}},
      {"history outrun by frames not converted", {64, 48}, 1, skipped_past_history},
      {"many rectangles (bounding rectangle)",
       {128, 96},
       2,
       {{{}},
        {[] {
          std::vector<Rect> many;
          for (int i = 0; i < 50; ++i) many.push_back(Rect::MakeXYWH(i * 2 + 1, i, 1, 1));
          return many;
        }()},
        {{Rect::MakeXYWH(127, 95, 1, 1)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    auto frame = desktop::Frame::Create(c.size);
    Paint(frame.get(), Rect::MakeSize(c.size), &random);
    DamageConverter converter(4);
    std::deque<std::pair<std::shared_ptr<rtcengine::I420Buffer>, std::vector<uint8_t>>> held;
    auto convert = [&](int step) {
      auto picture = converter.Convert(*frame);
      ASSERT_NE(picture, nullptr);
      const std::vector<uint8_t> expected = FullConversion(*frame);
      ASSERT_EQ(Planes(*picture), expected) << "step " << step;
      for (const auto& [buffer, contents] : held)
        ASSERT_NE(buffer.get(), picture.get()) << "step " << step << ": a held picture reused";
      held.emplace_back(picture, expected);
      while (held.size() > c.held) held.pop_front();
    };
    converter.AddChanges(c.size, Region(Rect::MakeSize(c.size)));
    convert(-1);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      Region changed;
      for (const Rect& r : c.steps[i].changed) {
        Paint(frame.get(), r, &random);
        changed.AddRect(r);
      }
      converter.AddChanges(c.size, changed);
      if (c.steps[i].convert) convert(static_cast<int>(i));
    }
    for (const auto& [buffer, contents] : held) EXPECT_EQ(Planes(*buffer), contents);
  }
}

TEST(DamageConverterTest, SmallChangesConvertOnlyTheirRectanglesAndSizeChangesConvertWhole) {
  const Size size{1366, 768};
  auto frame = desktop::Frame::Create(size);
  DamageConverter converter(4);
  int64_t pixels = 0;
  converter.AddChanges(size, Region(Rect::MakeSize(size)));
  converter.Convert(*frame, &pixels);
  EXPECT_EQ(pixels, 1366 * 768);
  // Odd edges widen to the 2x2 blocks they touch. Nothing holds the
  // picture, so the same buffer comes back each time.
  converter.AddChanges(size, Region(Rect::MakeXYWH(101, 51, 10, 10)));
  converter.Convert(*frame, &pixels);
  EXPECT_EQ(pixels, 12 * 12);
  converter.AddChanges(size, Region(Rect::MakeXYWH(1364, 766, 2, 2)));
  auto held = converter.Convert(*frame, &pixels);
  EXPECT_EQ(pixels, 4);
  // While that picture is held the next goes to a new buffer, converted
  // whole; the first buffer, released, then needs the change it missed.
  converter.AddChanges(size, Region(Rect::MakeXYWH(0, 0, 2, 2)));
  auto second = converter.Convert(*frame, &pixels);
  EXPECT_EQ(pixels, 1366 * 768);
  EXPECT_NE(second, held);
  held.reset();
  converter.AddChanges(size, Region());
  converter.Convert(*frame, &pixels);
  EXPECT_EQ(pixels, 4);
  converter.Convert(*frame, &pixels);  // nothing changed since
  EXPECT_EQ(pixels, 0);
  second.reset();

  const Size smaller{800, 600};
  auto other = desktop::Frame::Create(smaller);
  converter.AddChanges(smaller, Region(Rect::MakeXYWH(0, 0, 1, 1)));
  auto picture = converter.Convert(*other, &pixels);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->width(), 800);
  EXPECT_EQ(pixels, 800 * 600);
}

}  // namespace
}  // namespace deskhelp
