// Reading the supporter's control messages and writing the host's reports,
// against a recording injector and a recording channel.
#include "session/control_message.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "session/host_reports.h"

namespace deskhelp {
namespace {

using namespace std::string_literals;

// Every call, as text: "mouse 120 5 32769 0", "unicode 233", "scan 30 up",
// "numlock on", "release".
class RecordingInjector : public desktop::InputInjector {
 public:
  void InjectMouseEvent(int32_t x, int32_t y, int32_t flags, int32_t mouse_data) override {
    calls.push_back("mouse " + std::to_string(x) + " " + std::to_string(y) + " " +
                    std::to_string(flags) + " " + std::to_string(mouse_data));
  }
  // The value is recorded as it arrives. 128512 does not fit in 16 bits, yet the table below
  // expects it in one call and not as two surrogates.
  void InjectUnicodeKey(int32_t code_unit) override {
    calls.push_back("unicode " + std::to_string(code_unit));
  }
  void InjectScanCode(int32_t scan_code, bool pressed) override {
    calls.push_back("scan " + std::to_string(scan_code) + (pressed ? " down" : " up"));
  }
  // The two queries return fixed values and leave no record, so a message that merely asked them
  // would still show an empty list.
  bool IsNumLockOn() override { return false; }
  void SyncNumLock(bool active) override { calls.push_back(active ? "numlock on" : "numlock off"); }
  uint16_t GetKeyboardLanguageId() override { return 0x0409; }
  void ReleaseAll() override { calls.push_back("release"); }

  // In order of arrival and without a lock: the tests read it as soon as HandleControlMessage()
  // has returned.
  std::vector<std::string> calls;
};

// Every record, as "SEVERITY: message".
class LogLines {
 public:
  LogLines() {
    handle_ = log::AddSink([this](std::string_view, log::Severity severity, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::SeverityName(severity)) + ": " + std::string(text));
    });
  }
  ~LogLines() { log::RemoveSink(handle_); }
  // The lines logged since the last call; DEBUG ones only when asked.
  std::vector<std::string> Take(bool with_debug = false) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines = std::exchange(lines_, {});
    if (!with_debug)
      std::erase_if(lines, [](const std::string& line) { return line.starts_with("DEBUG: "); });
    return lines;
  }

 private:
  int handle_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ControlMessageTest, EachMessageInjectsWhatItSays) {
  struct Case {
    std::string payload;
    std::vector<std::string> calls;
    std::string log;  // the one line logged above DEBUG, if any
  } cases[] = {
      // Mouse events: flags and data unchanged, mouse data 0 when absent.
      {R"({"type":"mousemove","x":960,"y":540,"flags":32769})", {"mouse 960 540 32769 0"}, ""},
      {R"({"type":"mousemove","x":1,"y":2,"flags":2048,"mousedata":-120})",
       {"mouse 1 2 2048 -120"},
       ""},
      {R"({"type":"mousemove","x":"120","y":7.9,"flags":true,"mousedata":null})",
       {"mouse 120 7 1 0"},
       ""},
      {R"({"type":"mousemove","x":-5,"y":0,"flags":2,"mousedata":"x"})", {"mouse -5 0 2 0"}, ""},
      // Lacking a coordinate or the flags: dropped, nothing made up.
      {R"({"type":"mousemove","y":5,"flags":32769})", {}, ""},
      {R"({"type":"mousemove","x":5,"flags":32769})", {}, ""},
      {R"({"type":"mousemove","x":5,"y":5})", {}, ""},
      {R"({"type":"mousemove","x":"5px","y":5,"flags":1})", {}, ""},
      {R"({"type":"mousemove","x":5,"y":5,"flags":3000000000})", {}, ""},
      // Keys: the character wins over the scan code.
      {R"({"type":"keyboard","unicodeKey":233})", {"unicode 233"}, ""},
      {R"({"type":"keyboard","unicodeKey":128512})", {"unicode 128512"}, ""},
      {R"({"type":"keyboard","unicodeKey":65,"scancode":30,"pressed":true})", {"unicode 65"}, ""},
      {R"({"type":"keyboard","unicodeKey":null})", {"unicode 0"}, ""},
      {R"({"type":"keyboard","unicodeKey":"65a","scancode":30,"pressed":true})",
       {"scan 30 down"},
       ""},
      {R"({"type":"keyboard","scancode":30})", {"scan 30 up"}, ""},
      {R"({"type":"keyboard","scancode":30,"pressed":"true"})", {"scan 30 down"}, ""},
      {R"({"type":"keyboard","scancode":30,"pressed":"yes"})", {"scan 30 up"}, ""},
      {R"({"type":"keyboard","scancode":30,"pressed":1})", {"scan 30 down"}, ""},
      {R"({"type":"keyboard","scancode":"57416","pressed":false})", {"scan 57416 up"}, ""},
      {R"({"type":"keyboard","scancode":"30 ","pressed":true})", {}, ""},
      {R"({"type":"keyboard","pressed":true})", {}, ""},
      // Num Lock: absent or unreadable means off.
      {R"({"type":"numlock","active":true})", {"numlock on"}, ""},
      {R"({"type":"numlock","active":"false"})", {"numlock off"}, ""},
      {R"({"type":"numlock"})", {"numlock off"}, ""},
      {R"({"type":"numlock","active":0.5})", {"numlock on"}, ""},
      // Types are matched exactly.
      {R"({"type":"MouseMove","x":1,"y":1,"flags":1})", {}, ""},
      {R"({"type":"numlock ","active":true})", {}, ""},
      {R"({"type":"Keyboard","unicodeKey":65})", {}, ""},
      {R"({"type":1,"active":true})", {}, ""},
      {R"({"active":true})", {}, ""},
      {"{}", {}, ""},
      {"[1,2]", {}, ""},
      {"42", {}, ""},
      // Comments are allowed; unknown members are ignored.
      {"// hello\n{\"type\":\"numlock\",\"active\":true,\"extra\":[1]}", {"numlock on"}, ""},
      // Not JSON: one warning with its length, never its text.
      {"not json", {}, "WARNING: Received unknown message. (not JSON, 8 bytes)"},
      {"", {}, "WARNING: Received unknown message. (not JSON, 0 bytes)"},
      // Only the text before a zero byte counts.
      {"{\"type\":\"numlock\",\"active\":true}\0garbage"s, {"numlock on"}, ""},
      {"{\"type\":\"numlock\",\0\"active\":true}"s,
       {},
       "WARNING: Received unknown message. (not JSON, 33 bytes)"},
  };
  LogLines log;
  for (const Case& c : cases) {
    RecordingInjector injector;
    const bool injected = HandleControlMessage(c.payload, true, &injector);
    EXPECT_EQ(injector.calls, c.calls) << c.payload;
    EXPECT_EQ(injected, !c.calls.empty()) << c.payload;
    std::vector<std::string> lines = log.Take();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.payload << " logged " << lines[0];
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.log}) << c.payload;
    }
  }
}

TEST(ControlMessageTest, WithheldInputInjectsNothingButBadTextIsStillLogged) {
  LogLines log;
  RecordingInjector injector;
  for (const char* payload :
       {R"({"type":"mousemove","x":1,"y":1,"flags":32769})",
        R"({"type":"keyboard","scancode":29,"pressed":true})",
        R"({"type":"keyboard","unicodeKey":65})", R"({"type":"numlock","active":true})"})
    EXPECT_FALSE(HandleControlMessage(payload, false, &injector)) << payload;
  EXPECT_TRUE(injector.calls.empty());
  EXPECT_TRUE(log.Take().empty());
  HandleControlMessage("{", false, &injector);
  EXPECT_EQ(log.Take(),
            std::vector<std::string>{"WARNING: Received unknown message. (not JSON, 1 bytes)"});
}

TEST(ControlMessageTest, TheTextOfAnUnreadableMessageIsLoggedAtDebugOnly) {
  LogLines log;
  RecordingInjector injector;
  HandleControlMessage("my password is hunter2\0more"s, true, &injector);
  EXPECT_EQ(log.Take(/*with_debug=*/true),
            (std::vector<std::string>{"WARNING: Received unknown message. (not JSON, 27 bytes)",
                                      "DEBUG: Received unknown message: my password is hunter2"}));
}

TEST(ControlMessageTest, ReadingIsThePartThatDecides) {
  // The reading step can be tested without an injector. The code is given as a string and is
  // negative, and it passes through unchanged; there is no range check at this stage. The absent
  // "pressed" reads as false.
  ControlMessage message = ReadControlMessage(R"({"type":"keyboard","scancode":"-3"})");
  EXPECT_EQ(message.kind, ControlMessage::Kind::kScanCode);
  EXPECT_EQ(message.code, -3);
  EXPECT_FALSE(message.pressed);
  EXPECT_EQ(ReadControlMessage("nonsense").kind, ControlMessage::Kind::kUnparsable);
  // Deeper than jsoncpp's reader goes (it throws): unparsable, not the end
  // of the host.
  EXPECT_EQ(ReadControlMessage(std::string(5000, '[')).kind, ControlMessage::Kind::kUnparsable);
  // The brackets are balanced here, so only the depth of 1500 can make the text unparsable. The
  // 5000 open brackets above would fail on their syntax as well.
  EXPECT_EQ(ReadControlMessage(std::string(1500, '[') + std::string(1500, ']')).kind,
            ControlMessage::Kind::kUnparsable);
  // The s suffix keeps the bytes after the zero in the string; as a plain literal the argument
  // would already end there, and the cut would go untested.
  EXPECT_EQ(PayloadText("ab\0cd"s), "ab");
  EXPECT_EQ(PayloadText("abcd"), "abcd");
  EXPECT_EQ(PayloadText("\0"s), "");
}

// ---- reports ----------------------------------------------------------------------

class RecordingChannel : public rtcengine::DataChannelInterface {
 public:
  void RegisterObserver(rtcengine::DataChannelObserver*) override {}
  void UnregisterObserver() override {}
  std::string label() const override { return "control"; }
  int id() const override { return 0; }
  DataState state() const override { return kOpen; }
  uint64_t buffered_amount() const override { return 0; }
  // The buffer is recorded before the result is given, so `sent` counts attempts, including the
  // refused ones.
  bool Send(const rtcengine::DataBuffer& buffer) override {
    sent.push_back(buffer);
    return open;
  }
  void Close() override {}

  // What Send() returns. state() does not follow it and stays kOpen, so a test can have a channel
  // that looks open but refuses.
  bool open = true;
  std::vector<rtcengine::DataBuffer> sent;
};

TEST(HostReportsTest, ExactStyledTexts) {
  // The whole text is compared: members in name order, three blanks of indentation, numbers
  // without quotes and a line feed at the end.
  EXPECT_EQ(
      KeyboardLayoutReport("de-ch-qwertz"),
      "{\n   \"keyboard_layout\" : \"de-ch-qwertz\",\n   \"type\" : \"keyboard_layout\"\n}\n");
  EXPECT_EQ(ResolutionReport(1920, 1080),
            "{\n   \"height\" : 1080,\n   \"type\" : \"resolution\",\n   \"width\" : 1920\n}\n");
}

TEST(HostReportsTest, CursorImageIsBase64OfPackedRows) {
  // 3 x 2 with a padded stride: the padding must not reach the report.
  constexpr int kWidth = 3, kHeight = 2, kStride = kWidth * 4 + 8;
  // Each row takes 3 x 4 + 8 = 20 bytes, of which 12 are pixels. The buffer starts out as 0xEE
  // throughout, so whatever the loop does not overwrite is recognisable padding.
  auto pixels = std::make_shared<std::vector<uint8_t>>(kStride * kHeight, 0xEE);
  std::string expected;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth * 4; ++x) {
      // Row 0 holds 0 to 11 and row 1 holds 100 to 111. No value repeats and none equals 0xEE
      // (238), so swapped rows or leaked padding would change the encoded text.
      uint8_t value = static_cast<uint8_t>(y * 100 + x);
      (*pixels)[y * kStride + x] = value;
      expected.push_back(static_cast<char>(value));
    }
  auto image = std::make_unique<desktop::Frame>(desktop::Size{kWidth, kHeight}, kStride,
                                                pixels->data(), pixels);
  desktop::MouseCursor cursor(std::move(image), {2, 1});
  Json::Value json;
  ASSERT_TRUE(Json::Reader().parse(MouseCursorReport(cursor), json));
  EXPECT_EQ(json["type"].asString(), "mouse_cursor");
  EXPECT_EQ(json["width"].asInt(), 3);
  EXPECT_EQ(json["height"].asInt(), 2);
  EXPECT_EQ(json["x"].asInt(), 2);
  EXPECT_EQ(json["y"].asInt(), 1);
  // The expected text comes from the same encoder, so this checks which 24 bytes are encoded and
  // in what order. The encoding itself is checked in Base64IsStandardAndPadded.
  EXPECT_EQ(json["mouse_cursor"].asString(),
            EncodeBase64(reinterpret_cast<const uint8_t*>(expected.data()), expected.size()));
  // Members in name order, a line feed at the end.
  const std::string text = MouseCursorReport(cursor);
  // "mouse_cursor" is both a member name and the value of "type". find() returns the first
  // occurrence, which in name order is the member.
  EXPECT_LT(text.find("\"height\""), text.find("\"mouse_cursor\""));
  EXPECT_LT(text.find("\"mouse_cursor\""), text.find("\"type\""));
  EXPECT_LT(text.find("\"type\""), text.find("\"width\""));
  EXPECT_LT(text.find("\"width\""), text.find("\"x\""));
  EXPECT_LT(text.find("\"x\""), text.find("\"y\""));
  EXPECT_EQ(text.back(), '\n');
}

TEST(HostReportsTest, Base64IsStandardAndPadded) {
  // One, two and three input bytes end in two, one and no padding signs. The last two rows reach
  // values 62 and 63 of the alphabet, so they tell + and / from the URL variant's - and _.
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"\xFF\xFE\xFD", "//79"},
               {"\xFB\xFF", "+/8="}};
  for (const Case& c : cases)
    EXPECT_EQ(EncodeBase64(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.out);
  // A 32 x 32 cursor: 4096 bytes, 5464 characters, no line breaks.
  std::string bytes(4096, '\x5A');
  // 4096 bytes are 1365 groups of three and one byte left over, so 1366 groups of four characters:
  // 5464.
  std::string text = EncodeBase64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(text.size(), 5464u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(HostReportsTest, SendGoesAsTextOrIsDroppedWithALine) {
  LogLines log;
  auto channel = std::make_shared<RecordingChannel>();
  EXPECT_TRUE(SendReport(channel, "report"));
  ASSERT_EQ(channel->sent.size(), 1u);
  EXPECT_EQ(channel->sent[0].data, "report");
  // Marked as text, so the supporter's page receives a string and not a binary buffer.
  EXPECT_FALSE(channel->sent[0].binary);
  channel->open = false;  // a refusal is not looked at
  EXPECT_FALSE(SendReport(channel, "again"));
  // The refused report was still handed to the channel, and the check below shows that the refusal
  // is not logged; the caller learns of it from the result alone.
  EXPECT_EQ(channel->sent.size(), 2u);
  EXPECT_TRUE(log.Take().empty());
  // A null channel is the case that is logged. It must be caught before any call on the channel is
  // made.
  EXPECT_FALSE(SendReport(nullptr, "report"));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"INFO: Data channel is not established"});
}

}  // namespace
}  // namespace deskhelp
