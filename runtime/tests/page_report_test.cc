// What the runtime's page script reports is read defensively: the page can
// make the script report any number (synthetic mouse events, scaled
// elements), and nothing it sends may throw or overflow.
#include <gtest/gtest.h>

#include "runtime/page_script.h"

namespace deskhelp::runtime {
namespace {

using Kind = PageReport::Kind;

// Reads one report of each accepted form. A drag start carries a screen and a client position,
// while the move here has only x and y and the end has no position.
TEST(PageReportTest, WellFormedReportsAreRead) {
  PageReport title = ReadPageReport(R"({"title":"Room 12"})");
  EXPECT_EQ(title.kind, Kind::kTitle);
  EXPECT_EQ(title.title, "Room 12");

  // A region is x, y, width, height and a flag, where 1 means draggable and 0 does not. A negative
  // x such as -5 is kept as it is.
  PageReport regions = ReadPageReport(R"({"regions":[[0,0,560,40,1],[-5,10,20,30,0]]})");
  ASSERT_EQ(regions.kind, Kind::kRegions);
  ASSERT_EQ(regions.regions.size(), 2u);
  EXPECT_EQ(regions.regions[0].bounds.width, 560);
  EXPECT_TRUE(regions.regions[0].draggable);
  EXPECT_EQ(regions.regions[1].bounds.x, -5);
  EXPECT_FALSE(regions.regions[1].draggable);

  PageReport start = ReadPageReport(R"({"drag":"start","x":100,"y":200,"cx":5,"cy":6})");
  EXPECT_EQ(start.kind, Kind::kDragStart);
  EXPECT_EQ(start.screen_x, 100);
  EXPECT_EQ(start.screen_y, 200);
  EXPECT_EQ(start.client_x, 5);
  EXPECT_EQ(start.client_y, 6);
  EXPECT_EQ(ReadPageReport(R"({"drag":"move","x":-30,"y":7})").kind, Kind::kDragMove);
  EXPECT_EQ(ReadPageReport(R"({"drag":"end"})").kind, Kind::kDragEnd);
}

TEST(PageReportTest, HostileReportsAreDroppedNotThrownOn) {
  // The payloads break the form in different ways: no JSON object, a member of the wrong type, a
  // missing cy, an unknown drag word. For numbers, 2147483648 is one past the largest int, but
  // 40000 is dropped too, so the accepted range is narrower than an int.
  const char* hostile[] = {
      "",
      "not json",
      "[1,2]",
      "\"text\"",
      R"({"title":12})",
      R"({"title":{"a":1}})",
      R"({"regions":{"0":[0,0,1,1,1]}})",
      R"({"regions":7})",
      R"({"drag":1,"x":1,"y":1})",
      R"({"drag":{"x":1},"x":1,"y":1})",
      R"({"drag":"start","x":1e20,"y":0,"cx":0,"cy":0})",
      R"({"drag":"start","x":0,"y":0,"cx":-1e300,"cy":0})",
      R"({"drag":"start","x":0,"y":0,"cx":0})",
      R"({"drag":"start","x":"10","y":0,"cx":0,"cy":0})",
      R"({"drag":"start","x":0.5,"y":0,"cx":0,"cy":0})",
      R"({"drag":"move","x":2147483648,"y":0})",
      R"({"drag":"move","x":40000,"y":0})",
      R"({"drag":"move","x":null,"y":0})",
      R"({"drag":"move","x":true,"y":0})",
      R"({"drag":"move","x":[1],"y":0})",
      R"({"drag":"sideways","x":0,"y":0})",
      R"({"other":1})",
  };
  for (const char* payload : hostile) {
    SCOPED_TRACE(payload);
    PageReport report;
    EXPECT_NO_THROW(report = ReadPageReport(payload));
    EXPECT_EQ(report.kind, Kind::kNone);
  }
}

TEST(PageReportTest, RegionsOutOfRangeOrOfTheWrongShapeAreLeftOut) {
  PageReport report;
  // Of the thirteen rows only the first and the last are kept. A bad row costs only itself, unlike
  // a bad drag field, which drops the whole report.
  ASSERT_NO_THROW(report = ReadPageReport(R"({"regions":[
      [0,0,10,10,1],
      [1e30,0,10,10,1],
      [0,0,2147483648,10,1],
      [0,0,-10,10,1],
      [0,0,10,70000,1],
      [0,0,10,10,2],
      [0,0,10,10,"1"],
      [0,0,10.5,10,1],
      [0,0,10,10],
      [0,0,10,10,1,1],
      "0,0,10,10,1",
      null,
      [-32767,-32767,65535,65535,0]]})"));
  ASSERT_EQ(report.kind, Kind::kRegions);
  ASSERT_EQ(report.regions.size(), 2u);
  EXPECT_EQ(report.regions[0].bounds.width, 10);
  EXPECT_EQ(report.regions[1].bounds.x, -32767);
  // The right edge is -32767 + 65535 = 32768, just past the point 32767 tested below.
  EXPECT_EQ(report.regions[1].bounds.width, 65535);
  // Such a region still gives a sum that fits in an int.
  EXPECT_TRUE(report.regions[1].bounds.Contains(32767, 32767));
}

}  // namespace
}  // namespace deskhelp::runtime
