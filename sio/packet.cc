/*
 * Turns text frames into typed packets and packets back into text, keeping no state but one JSON
 * reader and one writer per thread. A frame goes through ParseEnginePacket first; what follows the
 * type character then goes to ParseOpenPacket or ParsePacket. Both read JSON through ParseJson,
 * which mends surrogate escapes and turns a jsoncpp exception into a plain failure, so bad input
 * ends as nullopt. EncodeMessage is the way back and adds the Engine.IO "4", which ParsePacket
 * does not expect in its input.
 */
#include "sio/packet.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>
#include <limits>
#include <memory>
#include <sstream>

namespace deskhelp::socketio {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1.
int EscapedUnit(std::string_view text, size_t at) {
  // The length test also covers an `at` beyond the end, which happens when the caller looks for a
  // second escape after the last one.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int digit = HexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// A server may relay a string holding half a surrogate pair (JavaScript
// strings allow it). jsoncpp refuses a lone high half, which would drop the
// whole event, and turns a lone low half into bytes that are not UTF-8. Both
// become U+FFFD, as a browser shows them.
std::string ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // A backslash at the very end is copied like any other character and left for the JSON parser
    // to refuse.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const int unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      out.append(text.substr(i, 2));  // any other escape, "\\" included, stays
      i += 2;
      continue;
    }
    const int next = EscapedUnit(text, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 12;
    } else {
      out += "\\uFFFD";
      i += 6;
    }
  }
  return out;
}

bool ParseJson(std::string_view text, Json::Value* out) {
  // Built once per thread, which saves the setup on each call and keeps threads from sharing a
  // reader.
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["stackLimit"] = 256;  // bounds recursion on hostile nesting
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  // strictMode rejects top-level scalars; Socket.IO data is always an array or
  // object, except for CONNECT_ERROR which may be anything and is only logged.
  std::string errors;
  std::string mended;
  if (text.find("\\u") != std::string_view::npos) {
    mended = ReplaceLoneSurrogates(text);
    text = mended;
  }
  try {
    return reader->parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const std::exception&) {
    return false;  // jsoncpp throws when nesting exceeds stackLimit
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<EnginePacket> ParseEnginePacket(std::string_view text) {
  // The range check makes the cast yield a declared enumerator. The returned data is a view into
  // the caller's text, which has to outlive it.
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  return EnginePacket{static_cast<EngineType>(text[0] - '0'), text.substr(1)};
}

std::optional<OpenInfo> ParseOpenPacket(std::string_view data) {
  Json::Value root;
  if (!ParseJson(data, &root) || !root.isObject()) return std::nullopt;
  const Json::Value& sid = root["sid"];
  if (!sid.isString()) return std::nullopt;
  OpenInfo info;
  info.sid = sid.asString();
  // A missing member reads as null and keeps the default. So does a number too large for int: a
  // pingInterval of 3000000000 leaves 25000.
  auto read_ms = [&root](const char* name, int fallback) {
    const Json::Value& value = root[name];
    if (value.isInt() && value.asInt() > 0) return value.asInt();
    return fallback;
  };
  info.ping_interval_ms = read_ms("pingInterval", info.ping_interval_ms);
  info.ping_timeout_ms = read_ms("pingTimeout", info.ping_timeout_ms);
  const Json::Value& max_payload = root["maxPayload"];
  if (max_payload.isInt64() && max_payload.asInt64() > 0) info.max_payload = max_payload.asInt64();
  return info;
}

std::optional<Packet> ParsePacket(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  Packet packet;
  packet.type = static_cast<PacketType>(text[0] - '0');
  // The optional parts come in a fixed order. `212["chat","hi"]` is an event with id 12;
  // `51-/admin,3["x"]` is a binary event with one attachment, namespace "/admin" and id 3.
  size_t pos = 1;

  if (packet.type == PacketType::kBinaryEvent || packet.type == PacketType::kBinaryAck) {
    size_t start = pos;
    int count = 0;
    // Six digits at most keep the count within int. A seventh is left standing where '-' is
    // required, and the packet is refused.
    while (pos < text.size() && IsDigit(text[pos]) && pos - start < 6)
      count = count * 10 + (text[pos++] - '0');
    if (pos == start || pos >= text.size() || text[pos] != '-') return std::nullopt;
    ++pos;
    packet.attachments = count;
  }

  if (pos < text.size() && text[pos] == '/') {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) {
      // "1/chat" (a namespace with nothing after it) is valid.
      packet.nsp = std::string(text.substr(pos));
      pos = text.size();
    } else {
      packet.nsp = std::string(text.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }

  if (pos < text.size() && IsDigit(text[pos])) {
    uint64_t id = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    while (pos < text.size() && IsDigit(text[pos])) {
      uint64_t digit = static_cast<uint64_t>(text[pos++] - '0');
      // Tested before multiplying, because unsigned overflow wraps silently. With id at
      // 1844674407370955161 a further 5 gives exactly the maximum and passes, while a 6 is
      // refused.
      if (id > (kMax - digit) / 10) return std::nullopt;  // would overflow
      id = id * 10 + digit;
    }
    packet.id = id;
  }

  if (pos < text.size() && !ParseJson(text.substr(pos), &packet.data)) return std::nullopt;

  const Json::Value& data = packet.data;
  // HandlePacket relies on these checks: it reads data[0] as a string and dereferences the id of
  // an ACK without testing them again.
  switch (packet.type) {
    case PacketType::kConnect:
      if (!data.isNull() && !data.isObject()) return std::nullopt;
      break;
    case PacketType::kDisconnect:
      if (!data.isNull()) return std::nullopt;
      break;
    case PacketType::kEvent:
    case PacketType::kBinaryEvent:
      if (!data.isArray() || data.empty() || !data[0].isString()) return std::nullopt;
      break;
    case PacketType::kAck:
    case PacketType::kBinaryAck:
      if (!packet.id || !data.isArray()) return std::nullopt;
      break;
    case PacketType::kConnectError:
      break;
  }
  return packet;
}

std::string WriteJson(const Json::Value& value) {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

// An event with id 0 and data ["x"] becomes `420["x"]`: id 0 is a real id, and only nullopt leaves
// it out. A null `data` pointer writes no payload, whereas a JSON null would be written as "null".
std::string EncodeMessage(PacketType type, std::optional<uint64_t> id, const Json::Value* data) {
  std::string text = "4";
  text += static_cast<char>('0' + static_cast<int>(type));
  if (id) text += std::to_string(*id);
  if (data) text += WriteJson(*data);
  return text;
}

}  // namespace deskhelp::socketio
