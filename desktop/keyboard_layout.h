// Keyboard layouts as the supporter knows them: an input language id (the
// Windows numbering, 16 bits) and one of eight layout names.
#pragma once

#include <cstdint>
#include <string_view>

namespace deskhelp::desktop {

// The report name of an input language id: "de-ch-qwertz", "de-de-qwertz",
// "en-us-qwerty", "fr-ch-qwertz", "fr-fr-azerty", "it-it-qwerty",
// "sv-se-qwerty", or "failsafe" for any other language. Only the low 16 bits
// count: the primary language in bits 0..9, the sublanguage in bits 10..15.
std::string_view KeyboardLayoutName(uint32_t language_id);

// The input language id of an XKB layout ("ch") with its variant ("fr", or
// empty): us 0x0409, de 0x0407, ch 0x0807, ch(fr) 0x100C, fr 0x040C, ...
// 0 for a layout this table does not know (which reports as "failsafe").
uint16_t LanguageIdOfXkbLayout(std::string_view layout, std::string_view variant);

}  // namespace deskhelp::desktop
