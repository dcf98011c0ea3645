// Keyboard layout names, and the layout in force read from XKB.
#include "desktop/keyboard_layout_x11.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XKBrules.h>
#include <stdio.h>  // XKBrules.h uses FILE without including it

#include <cstdlib>
#include <string_view>

#include "desktop/keyboard_layout.h"

namespace deskhelp::desktop {
namespace {

// One row of the table that maps an XKB layout and variant to a language id.
struct LayoutLanguage {
  std::string_view layout;
  std::string_view variant;  // empty: any variant not listed before it
  uint16_t language_id;
};

// First match wins, so variants come before their layout's catch-all.
constexpr LayoutLanguage kLayoutLanguages[] = {
    {"us", "", 0x0409},
    {"gb", "", 0x0809},
    {"au", "", 0x0C09},
    {"ie", "", 0x1809},
    {"ca", "eng", 0x1009},
    {"ca", "", 0x0C0C},  // XKB's Canadian layout is the French one
    {"de", "", 0x0407},
    {"at", "", 0x0C07},
    {"ch", "fr", 0x100C},
    {"ch", "fr_nodeadkeys", 0x100C},
    {"ch", "fr_sundeadkeys", 0x100C},
    {"ch", "fr_mac", 0x100C},
    {"ch", "", 0x0807},
    {"fr", "", 0x040C},
    {"be", "", 0x080C},
    {"it", "", 0x0410},
    {"se", "", 0x041D},
    {"fi", "", 0x040B},
    {"no", "", 0x0414},
    {"dk", "", 0x0406},
    {"es", "", 0x040A},
    {"latam", "", 0x080A},
    {"pt", "", 0x0816},
    {"br", "", 0x0416},
    {"nl", "", 0x0413},
    {"pl", "", 0x0415},
    {"cz", "", 0x0405},
    {"sk", "", 0x041B},
    {"hu", "", 0x040E},
    {"si", "", 0x0424},
    {"hr", "", 0x041A},
    {"ru", "", 0x0419},
    {"ua", "", 0x0422},
    {"gr", "", 0x0408},
    {"tr", "", 0x041F},
    {"il", "", 0x040D},
    {"ara", "", 0x0401},
    {"jp", "", 0x0411},
    {"kr", "", 0x0412},
    {"cn", "", 0x0804},
    {"tw", "", 0x0404},
};

// The comma-separated item `index` of `list`, or empty.
std::string_view Item(const char* list, int index) {
  // XKB lists can be absent, which counts as an empty item. With "us,ch,de" and index 1, one pass
  // strips "us," and the text up to the next comma is "ch". The result points into the list, so it
  // must be copied before the list is freed.
  if (!list) return {};
  std::string_view rest(list);
  for (int i = 0; i < index; ++i) {
    const size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return {};
    rest.remove_prefix(comma + 1);
  }
  return rest.substr(0, rest.find(','));
}

}  // namespace

std::string_view KeyboardLayoutName(uint32_t language_id) {
  const uint32_t primary = language_id & 0x3FF;
  // The sublanguage stays in its place instead of being shifted down, so the cases compare with
  // 0x0800 or 0x1000. For example, 0x0807 splits into 0x07 and 0x0800 and gives "de-ch-qwertz",
  // while 0x0C0C has sublanguage 0x0C00 and falls to "fr-fr-azerty".
  const uint32_t sublanguage = language_id & 0xFC00;
  switch (primary) {
    case 0x07:
      return sublanguage == 0x0800 ? "de-ch-qwertz" : "de-de-qwertz";
    case 0x09:
      return "en-us-qwerty";
    case 0x0C:
      return sublanguage == 0x1000 ? "fr-ch-qwertz" : "fr-fr-azerty";
    case 0x10:
      return "it-it-qwerty";
    case 0x1D:
      return "sv-se-qwerty";
    default:
      return "failsafe";
  }
}

uint16_t LanguageIdOfXkbLayout(std::string_view layout, std::string_view variant) {
  for (const LayoutLanguage& entry : kLayoutLanguages) {
    // An empty variant in the table accepts whatever variant is asked for: "ch" with "fr" stops at
    // 0x100C, while "ch" with an unlisted variant runs on to 0x0807.
    if (entry.layout == layout && (entry.variant.empty() || entry.variant == variant)) {
      return entry.language_id;
    }
  }
  return 0;
}

// Reads the layout and variant lists from the names property on the root window, then picks the
// item of the active group from each. Returns false when the property cannot be read or the group
// has no layout name.
bool QueryXkbLayout(Display* display, XkbLayout* layout) {
  char* rules_file = nullptr;
  XkbRF_VarDefsRec names{};
  if (!XkbRF_GetNamesProp(display, &rules_file, &names)) return false;
  XkbStateRec state{};
  // The two lists run in parallel, one item per group, so the same index serves both. If the state
  // cannot be read, the first group is assumed.
  const int group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
  // Copied into strings here because the views die with the lists freed below.
  layout->layout = std::string(Item(names.layout, group));
  layout->variant = std::string(Item(names.variant, group));
  // Xkbfile hands these out from malloc.
  std::free(rules_file);
  std::free(names.model);
  std::free(names.layout);
  std::free(names.variant);
  std::free(names.options);
  return !layout->layout.empty();
}

// A failed query and an unlisted layout both give 0, which KeyboardLayoutName turns into
// "failsafe".
uint16_t QueryKeyboardLanguageId(Display* display) {
  XkbLayout layout;
  if (!QueryXkbLayout(display, &layout)) return 0;
  return LanguageIdOfXkbLayout(layout.layout, layout.variant);
}

}  // namespace deskhelp::desktop
