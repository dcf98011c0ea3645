// Text handed to Chromium must be valid UTF-8: bytes from elsewhere (a
// server relaying CESU-8, a stray Latin-1 byte) are not always.
#pragma once

#include <string>
#include <string_view>

namespace deskhelp::runtime {

bool IsValidUtf8(std::string_view text);

// Replaces each ill-formed sequence with U+FFFD, one per maximal subpart as
// TextDecoder does, so the page sees what it would have decoded itself.
std::string ToValidUtf8(std::string_view text);

}  // namespace deskhelp::runtime
