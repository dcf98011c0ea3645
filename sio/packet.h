// Engine.IO 4 and Socket.IO 5 packet encoding and decoding. Pure functions
// without I/O, so that everything a server can send is checked in one place
// (and can be fuzzed on its own).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace deskhelp::socketio {

// Engine.IO packet types, the first character of every text message.
enum class EngineType {
  kOpen = 0,
  kClose = 1,
  kPing = 2,
  kPong = 3,
  kMessage = 4,
  kUpgrade = 5,
  kNoop = 6
};

struct EnginePacket {
  EngineType type;
  std::string_view data;  // the rest of the message
};

// nullopt for an empty text or an unknown type character.
std::optional<EnginePacket> ParseEnginePacket(std::string_view text);

// What the Engine.IO open packet tells the client.
struct OpenInfo {
  std::string sid;
  int ping_interval_ms = 25000;
  int ping_timeout_ms = 60000;
  int64_t max_payload = 0;  // 0: the server named no limit
};

// nullopt when the data is not a JSON object or "sid" is not a string.
// Intervals that are missing, not integers or not positive keep the defaults.
std::optional<OpenInfo> ParseOpenPacket(std::string_view data);

// Socket.IO packet types.
enum class PacketType {
  kConnect = 0,
  kDisconnect = 1,
  kEvent = 2,
  kAck = 3,
  kConnectError = 4,
  kBinaryEvent = 5,
  kBinaryAck = 6
};

struct Packet {
  PacketType type = PacketType::kEvent;
  std::string nsp = "/";
  int attachments = 0;         // binary packets only
  std::optional<uint64_t> id;  // acknowledgement id
  Json::Value data;            // null when the packet carries none
};

// Decodes the payload of an Engine.IO message. nullopt for anything that is
// not a well-formed packet: bad type, bad namespace or id, JSON that does not
// parse, an EVENT whose data is not an array starting with a string, an ACK
// without id or array, a CONNECT whose data is not an object.
std::optional<Packet> ParsePacket(std::string_view text);

// Encodes a packet for the default namespace, ready to be sent as one
// Engine.IO message (the leading "4" included).
std::string EncodeMessage(PacketType type, std::optional<uint64_t> id = std::nullopt,
                          const Json::Value* data = nullptr);

// Compact JSON text (UTF-8 kept as is).
std::string WriteJson(const Json::Value& value);

}  // namespace deskhelp::socketio
