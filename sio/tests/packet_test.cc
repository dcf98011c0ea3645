/*
 * Checks the conversion between packet text and values for both protocol layers, without a
 * connection. ParseEnginePacket splits off the Engine.IO type digit, ParseOpenPacket reads the
 * JSON of an open packet, and ParsePacket takes the Socket.IO part that follows a message's
 * leading 4. EncodeMessage writes both layers at once, so an event parsed from 2["x"] is written
 * as 42["x"]. Refused input gives an empty optional.
 */
#include "sio/packet.h"

#include <gtest/gtest.h>

namespace deskhelp::socketio {
namespace {

TEST(PacketTest, EnginePackets) {
  EXPECT_FALSE(ParseEnginePacket(""));
  EXPECT_FALSE(ParseEnginePacket("7"));
  EXPECT_FALSE(ParseEnginePacket("x2"));
  // Only the first character is the type; whatever follows is kept unchanged as data.
  auto ping = ParseEnginePacket("2probe");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->type, EngineType::kPing);
  EXPECT_EQ(ping->data, "probe");
  EXPECT_EQ(ParseEnginePacket("6")->type, EngineType::kNoop);
}

TEST(PacketTest, OpenPacket) {
  auto info =
      ParseOpenPacket(R"({"sid":"abc","pingInterval":300,"pingTimeout":200,"maxPayload":1000000})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sid, "abc");
  EXPECT_EQ(info->ping_interval_ms, 300);
  EXPECT_EQ(info->ping_timeout_ms, 200);
  EXPECT_EQ(info->max_payload, 1000000);

  // Wrong types or values keep the defaults.
  info = ParseOpenPacket(R"({"sid":"s","pingInterval":"300","pingTimeout":-5,"maxPayload":1.5})");
  ASSERT_TRUE(info);
  // Each field falls back on its own: a string, a negative number and a fraction are all passed
  // over, while the valid sid keeps the packet acceptable. A max_payload of 0 is the default.
  EXPECT_EQ(info->ping_interval_ms, 25000);
  EXPECT_EQ(info->ping_timeout_ms, 60000);
  EXPECT_EQ(info->max_payload, 0);

  // A string sid in an object is the one thing required. Text after the object and JSON that
  // breaks off are refused as well.
  for (const char* bad : {"", "{}", R"({"sid":5})", "[]", R"({"sid":"a"} x)", "{"})
    EXPECT_FALSE(ParseOpenPacket(bad)) << bad;
}

TEST(PacketTest, SocketIoPackets) {
  // Rows with ok false use only text; their other fields are fillers.
  struct Case {
    const char* text;
    bool ok;
    PacketType type;
    const char* nsp;
    // Optional because 0 is a real id: 30["room"] acknowledges id 0, whereas 2["hello"] has none.
    std::optional<uint64_t> id;
    const char* data;  // compact JSON or "" for none
  };
  // The parts come in a fixed order: type digit, attachment count with "-" for binary types,
  // namespace up to its comma, id, JSON. So 2/chat,7["x"] is an event in /chat with id 7. The
  // largest id accepted is 18446744073709551615, the 64-bit maximum; one more is refused.
  const Case cases[] = {
      {"0", true, PacketType::kConnect, "/", {}, ""},
      {R"(0{"sid":"x"})", true, PacketType::kConnect, "/", {}, R"({"sid":"x"})"},
      {"0/admin,", true, PacketType::kConnect, "/admin", {}, ""},
      {"1", true, PacketType::kDisconnect, "/", {}, ""},
      {"1/admin", true, PacketType::kDisconnect, "/admin", {}, ""},
      {R"(2["hello",1,{"a":[]}])", true, PacketType::kEvent, "/", {}, R"(["hello",1,{"a":[]}])"},
      {R"(212["hello"])", true, PacketType::kEvent, "/", 12, R"(["hello"])"},
      {R"(2/chat,7["x"])", true, PacketType::kEvent, "/chat", 7, R"(["x"])"},
      {R"(30["room"])", true, PacketType::kAck, "/", 0, R"(["room"])"},
      {"318446744073709551615[]", true, PacketType::kAck, "/", 18446744073709551615ull, "[]"},
      {R"(4{"message":"no"})", true, PacketType::kConnectError, "/", {}, R"({"message":"no"})"},
      {R"(51-["x",{"_placeholder":true,"num":0}])",
       true,
       PacketType::kBinaryEvent,
       "/",
       {},
       R"(["x",{"_placeholder":true,"num":0}])"},
      // Refused.
      {"", false, {}, "", {}, ""},
      {"7", false, {}, "", {}, ""},
      {"2", false, {}, "", {}, ""},
      {"2[]", false, {}, "", {}, ""},
      {"2[1]", false, {}, "", {}, ""},
      {R"(2{"a":1})", false, {}, "", {}, ""},
      {R"(2["a")", false, {}, "", {}, ""},
      {R"(2["a"]x)", false, {}, "", {}, ""},
      {R"(2["a"]["b"])", false, {}, "", {}, ""},
      {"3[]", false, {}, "", {}, ""},
      {R"(31{"a":1})", false, {}, "", {}, ""},
      {"318446744073709551616[]", false, {}, "", {}, ""},  // id overflows
      {"0[]", false, {}, "", {}, ""},
      {"1[]", false, {}, "", {}, ""},
      {R"(5["x"])", false, {}, "", {}, ""},  // no attachment count
      {R"(5-["x"])", false, {}, "", {}, ""},
      {R"(2/chat["x"])", false, {}, "", {}, ""},  // a namespace runs to its comma
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Packet> packet = ParsePacket(c.text);
    // Fatal, because the checks below dereference the packet.
    ASSERT_EQ(packet.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(packet->type, c.type);
    EXPECT_EQ(packet->nsp, c.nsp);
    EXPECT_EQ(packet->id, c.id);
    EXPECT_EQ(*c.data ? WriteJson(packet->data) : "", c.data);
  }
}

// Each unpaired half turns into one U+FFFD, so two high halves give two of them. A proper pair is
// joined into one four-byte UTF-8 character, and an escaped backslash before "ud800" leaves those
// letters as plain text.
TEST(PacketTest, HalfSurrogatePairsBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* text;
    std::string value;
  } cases[] = {
      {R"(2["requestAccess","a\ud800b"])", "a" + fffd + "b"},              // lone high half
      {R"(2["requestAccess","\udc00"])", fffd},                            // lone low half
      {R"(2["requestAccess","\ud800\ud800"])", fffd + fffd},               // high after high
      {R"(2["requestAccess","\ud83d\ude00 ok"])", "\xF0\x9F\x98\x80 ok"},  // a pair stays
      {R"(2["requestAccess","\\ud800"])", "\\ud800"},  // an escaped backslash, no escape
      {R"(2["requestAccess","\u00e9\n"])", "\xC3\xA9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Packet> packet = ParsePacket(c.text);
    ASSERT_TRUE(packet.has_value());
    // Index 0 holds the event name, so the first argument is at 1.
    EXPECT_EQ(packet->data[1].asString(), c.value);
  }
}

TEST(PacketTest, DeepNestingIsRefusedNotOverflowed) {
  // The brackets balance, so the text is well-formed and only its depth of 100,000 levels can be
  // the reason for refusal.
  std::string text = "2[\"x\"," + std::string(100000, '[') + std::string(100000, ']') + "]";
  EXPECT_FALSE(ParsePacket(text));
}

TEST(PacketTest, Encode) {
  Json::Value args(Json::arrayValue);
  args.append("createRoom");
  args.append("");
  // An id of 0 is still written, giving 420; leaving the digits out takes std::nullopt, as in the
  // next case.
  EXPECT_EQ(EncodeMessage(PacketType::kEvent, 0, &args), R"(420["createRoom",""])");
  Json::Value text(Json::arrayValue);
  text.append("message");
  text.append("a \"quoted\"\nline é");
  EXPECT_EQ(EncodeMessage(PacketType::kEvent, std::nullopt, &text),
            "42[\"message\",\"a \\\"quoted\\\"\\nline é\"]");
  Json::Value empty(Json::arrayValue);
  EXPECT_EQ(EncodeMessage(PacketType::kAck, 17, &empty), "4317[]");
  // Without arguments and id, just the two type digits are written.
  EXPECT_EQ(EncodeMessage(PacketType::kConnect), "40");
  EXPECT_EQ(EncodeMessage(PacketType::kDisconnect), "41");
}

}  // namespace
}  // namespace deskhelp::socketio
