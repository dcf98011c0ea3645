#include "runtime/utf8.h"

#include <cstdint>

namespace deskhelp::runtime {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `at`, or 0 when it is ill-formed;
// then `*bad` is the length of its maximal subpart (at least 1).
size_t SequenceAt(std::string_view text, size_t at, size_t* bad) {
  uint8_t lead = static_cast<uint8_t>(text[at]);
  if (lead < 0x80) return 1;
  size_t need = 0;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, low = 0xA0;  // no overlong forms
  } else if (lead == 0xED) {
    need = 2, high = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    need = 2;
  } else if (lead == 0xF0) {
    need = 3, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, high = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (at + i >= text.size()) {
      *bad = i;
      return 0;
    }
    uint8_t byte = static_cast<uint8_t>(text[at + i]);
    if (byte < low || byte > high) {
      *bad = i;
      return 0;
    }
    low = 0x80, high = 0xBF;
  }
  return need + 1;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t bad = 0;
  for (size_t at = 0; at < text.size();) {
    size_t length = SequenceAt(text, at, &bad);
    if (!length) return false;
    at += length;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t bad = 0;
  for (size_t at = 0; at < text.size();) {
    size_t length = SequenceAt(text, at, &bad);
    if (length) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      out += kReplacement;
      at += bad;
    }
  }
  return out;
}

}  // namespace deskhelp::runtime
