// libFuzzer target for everything a server's text frame goes through before
// any handler sees it: the Engine.IO packet, the open packet and the
// Socket.IO packet decoders, and the encoder on what they produce.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sio/packet.h"

using namespace deskhelp::socketio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<EnginePacket> engine = ParseEnginePacket(text);
  if (!engine) return 0;
  if (engine->type == EngineType::kOpen) {
    if (auto info = ParseOpenPacket(engine->data)) {
      if (info->ping_interval_ms <= 0 || info->ping_timeout_ms <= 0) __builtin_trap();
    }
    return 0;
  }
  std::optional<Packet> packet = ParsePacket(engine->data);
  if (!packet) return 0;
  if (packet->type == PacketType::kEvent &&
      (!packet->data.isArray() || !packet->data[0].isString()))
    __builtin_trap();
  // What was accepted must encode and decode to the same packet.
  if (packet->nsp == "/" && packet->attachments == 0 && packet->type != PacketType::kBinaryEvent &&
      packet->type != PacketType::kBinaryAck) {
    std::string encoded =
        EncodeMessage(packet->type, packet->id, packet->data.isNull() ? nullptr : &packet->data);
    std::optional<Packet> again = ParsePacket(std::string_view(encoded).substr(1));
    if (!again || again->type != packet->type || again->id != packet->id ||
        !(again->data == packet->data))
      __builtin_trap();
  }
  return 0;
}
