#include "desktop/text_typer_x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>

#include "base/logging.h"
#include "base/x11_errors.h"

namespace deskhelp::desktop {
namespace {

constexpr unsigned kMapParts =
    XkbKeyTypesMask | XkbKeySymsMask | XkbExplicitComponentsMask | XkbModifierMapMask;

// The group a key uses when the keyboard's effective group is `group`.
int KeyGroup(XkbDescPtr xkb, int keycode, int group) {
  const int groups = XkbKeyNumGroups(xkb, keycode);
  if (groups == 0) return -1;
  if (group < groups) return group;
  const unsigned info = XkbKeyGroupInfo(xkb, keycode);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
      return groups - 1;
    case XkbRedirectIntoRange: {
      const int redirect = XkbOutOfRangeGroupNumber(info);
      return redirect < groups ? redirect : 0;
    }
    default:
      return group % groups;
  }
}

int Level(const XkbKeyTypeRec& type, unsigned mods) {
  for (int i = 0; i < type.map_count; ++i) {
    const XkbKTMapEntryRec& entry = type.map[i];
    if (entry.active && (mods & type.mods.mask) == entry.mods.mask) return entry.level;
  }
  return 0;
}

int KeyboardGroups(XkbDescPtr xkb) {
  int groups = 1;
  for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) {
    groups = std::max<int>(groups, XkbKeyNumGroups(xkb, k));
  }
  return groups;
}

// The first keycode with `keysym` at its first level in some group and a
// modifier of its own; its modifiers in `mask`.
KeyCode ModifierKey(XkbDescPtr xkb, KeySym keysym, unsigned* mask) {
  for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) {
    if (!xkb->map->modmap[k]) continue;
    for (int g = 0; g < XkbKeyNumGroups(xkb, k); ++g) {
      if (XkbKeySymEntry(xkb, k, 0, g) == keysym) {
        *mask = xkb->map->modmap[k];
        return static_cast<KeyCode>(k);
      }
    }
  }
  *mask = 0;
  return 0;
}

}  // namespace

std::optional<LayoutKey> FindLayoutKey(XkbDescPtr xkb, const XkbStateRec& state, KeySym keysym,
                                       unsigned addable, bool may_change_group,
                                       const std::bitset<256>& skip) {
  if (!xkb || !xkb->map || keysym == NoSymbol) return std::nullopt;
  addable &= ~static_cast<unsigned>(state.mods);
  const uint32_t code_point = xkb_keysym_to_utf32(keysym);
  const int groups = may_change_group ? KeyboardGroups(xkb) : 1;
  std::optional<LayoutKey> best;
  int best_cost = 0;
  for (int i = 0; i < groups; ++i) {
    // The group in force first; the others only if the key is not there.
    const int group = may_change_group ? (state.group + i) % groups : state.group;
    for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) {
      if (k < static_cast<int>(skip.size()) && skip[k]) continue;
      const int key_group = KeyGroup(xkb, k, group);
      if (key_group < 0) continue;
      const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb, k, key_group);
      // Each way of adding modifiers: none, each alone, all.
      for (unsigned add = addable;; add = (add - 1) & addable) {
        const unsigned mods = state.mods | add;
        const KeySym sym = XkbKeySymEntry(xkb, k, Level(type, mods), key_group);
        // The layout may name the character by a legacy keysym (EuroSign,
        // Cyrillic_zhe) where we name it by its code point.
        bool fits = sym == keysym || (code_point && xkb_keysym_to_utf32(sym) == code_point);
        if (fits && (mods & LockMask) && !(type.mods.mask & LockMask)) {
          // The client applies Caps Lock to a level that does not consume it.
          KeySym lower = 0, upper = 0;
          XConvertCase(sym, &lower, &upper);
          fits = upper == sym;
        }
        const int cost = std::popcount(add) + (i ? 4 : 0);
        if (fits && (!best || cost < best_cost)) {
          best = LayoutKey{static_cast<KeyCode>(k), add, group};
          best_cost = cost;
        }
        if (add == 0) break;
      }
    }
    if (best) break;
  }
  return best;
}

TextTyperX11::TextTyperX11(Display* display, int xkb_event_base)
    : dpy_(display),
      xkb_event_base_(xkb_event_base),
      wm_protocols_(XInternAtom(display, "WM_PROTOCOLS", False)),
      net_wm_ping_(XInternAtom(display, "_NET_WM_PING", False)) {
  // Keymap changes, ours and other clients', make us read the map again.
  constexpr unsigned kEvents = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
  XkbSelectEvents(dpy_, XkbUseCoreKbd, kEvents, kEvents);
}

TextTyperX11::~TextTyperX11() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
}

XkbDescPtr TextTyperX11::Map() {
  if (xkb_) return xkb_;
  xkb_ = XkbGetMap(dpy_, kMapParts, XkbUseCoreKbd);
  if (!xkb_) return nullptr;
  // A new keymap (another layout chosen) clears our bindings and may put
  // keys of its own on our keycodes: those are given up. A press still
  // under way keeps its record.
  std::erase_if(slots_, [&](Slot& slot) {
    if (XkbKeyNumSyms(xkb_, slot.keycode) == 0) {
      slot.keysym = 0;
      return false;
    }
    return slot.keysym == 0 || XkbKeySymEntry(xkb_, slot.keycode, 0, 0) != slot.keysym;
  });
  // Every keycode without symbols is a spare one; the lowest are left out,
  // below 9 no key can be sent.
  for (int k = std::max<int>(xkb_->min_key_code, 9); k <= xkb_->max_key_code; ++k) {
    if (XkbKeyNumSyms(xkb_, k) != 0) continue;
    if (std::none_of(slots_.begin(), slots_.end(),
                     [&](const Slot& slot) { return slot.keycode == k; })) {
      Slot slot;
      slot.keycode = static_cast<KeyCode>(k);
      slots_.push_back(slot);
    }
  }
  unsigned shift_mask = 0;
  shift_key_ = ModifierKey(xkb_, XK_Shift_L, &shift_mask);
  if (!(shift_mask & ShiftMask)) shift_key_ = 0;
  level3_key_ = ModifierKey(xkb_, XK_ISO_Level3_Shift, &level3_mask_);
  if (std::popcount(level3_mask_) != 1 || level3_mask_ == ShiftMask) level3_key_ = 0;
  if (!level3_key_) level3_mask_ = 0;
  return xkb_;
}

void TextTyperX11::Drain() {
  while (XPending(dpy_) > 0) {
    XEvent event;
    XNextEvent(dpy_, &event);
    HandleEvent(event);
  }
}

void TextTyperX11::HandleEvent(XEvent& event) {
  if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    xkb_ = nullptr;
  } else if (event.type == xkb_event_base_) {
    const int xkb_type = reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type;
    // Selected by us, the event is ours to pass on to Xlib's own map (which
    // XKeysymToKeycode reads).
    if (xkb_type == XkbMapNotify) {
      XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&event));
    }
    if (xkb_type == XkbMapNotify || xkb_type == XkbNewKeyboardNotify) {
      if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
      xkb_ = nullptr;
    }
  } else if (event.type == ClientMessage && event.xclient.message_type == wm_protocols_ &&
             static_cast<Atom>(event.xclient.data.l[0]) == net_wm_ping_) {
    const uint32_t id = static_cast<uint32_t>(event.xclient.data.l[1]);
    const auto ping = pings_.find(id);
    if (ping == pings_.end()) return;
    uint32_t& answered = answered_[ping->second];
    answered = std::max(answered, id);
    pings_.erase(ping);
    StopWatchingRootIfDone();
  }
}

void TextTyperX11::StopWatchingRootIfDone() {
  if (pings_.empty() && watching_root_) {
    XSelectInput(dpy_, DefaultRootWindow(dpy_), NoEventMask);
    watching_root_ = false;
  }
}

bool TextTyperX11::Type(KeySym keysym) {
  Drain();
  if (!Map()) return false;
  if (TypeOnLayout(keysym)) return true;
  bool rebound = false;
  const KeyCode keycode = SpareFor(keysym, &rebound);
  if (!keycode) return false;
  const Window client = PingClient();
  if (rebound) {
    // The client must have read the new binding before the press.
    const Clock::time_point bound_at = Clock::now();
    const uint32_t ping = Ping(client);
    WaitFor(client, ping, bound_at + (ping ? kRebindAfter : kRefreshAfter));
  }
  Tap(keycode);
  Slot& slot = *std::find_if(slots_.begin(), slots_.end(),
                             [&](const Slot& s) { return s.keycode == keycode; });
  slot.press = ++presses_;
  slot.pressed_at = Clock::now();
  slot.client = client;
  slot.next_ping = next_ping_;
  XFlush(dpy_);
  return true;
}

bool TextTyperX11::TypeOnLayout(KeySym keysym) {
  XkbStateRec state{};
  if (XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) return false;
  std::bitset<256> ours;
  for (const Slot& slot : slots_) {
    if (slot.keysym) ours.set(slot.keycode);
  }
  unsigned addable = 0;
  if (shift_key_) addable |= ShiftMask;
  if (level3_key_) addable |= level3_mask_;
  // The group is locked for the key only when nothing else sets it.
  const bool may_change_group = state.base_group == 0 && state.latched_group == 0;
  const std::optional<LayoutKey> key =
      FindLayoutKey(Map(), state, keysym, addable, may_change_group, ours);
  if (!key) return false;
  if (key->group != state.group) XkbLockGroup(dpy_, XkbUseCoreKbd, key->group);
  if (key->modifiers & ShiftMask) XTestFakeKeyEvent(dpy_, shift_key_, True, CurrentTime);
  if (key->modifiers & level3_mask_) XTestFakeKeyEvent(dpy_, level3_key_, True, CurrentTime);
  Tap(key->keycode);
  if (key->modifiers & level3_mask_) XTestFakeKeyEvent(dpy_, level3_key_, False, CurrentTime);
  if (key->modifiers & ShiftMask) XTestFakeKeyEvent(dpy_, shift_key_, False, CurrentTime);
  if (key->group != state.group) XkbLockGroup(dpy_, XkbUseCoreKbd, state.locked_group);
  XFlush(dpy_);
  return true;
}

KeyCode TextTyperX11::SpareFor(KeySym keysym, bool* rebound) {
  for (const Slot& slot : slots_) {
    if (slot.keysym == keysym) return slot.keycode;
  }
  if (slots_.empty()) {
    DH_LOG(WARNING) << "No spare keycode to type keysym 0x" << std::hex << keysym;
    return 0;
  }
  // The one pressed longest ago (never pressed first).
  const auto oldest = std::min_element(
      slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) { return a.press < b.press; });
  const KeyCode keycode = oldest->keycode;
  if (!Released(*oldest)) WaitUntilReleased(*oldest);
  // Waiting read events: the keymap may have changed and the slots with it.
  if (!Map()) return 0;
  const auto slot = std::find_if(slots_.begin(), slots_.end(),
                                 [&](const Slot& s) { return s.keycode == keycode; });
  if (slot == slots_.end()) return SpareFor(keysym, rebound);
  if (!Bind(keycode, keysym)) {
    slot->keysym = 0;
    return 0;
  }
  slot->keysym = keysym;
  *rebound = true;
  return keycode;
}

bool TextTyperX11::Answered(Window client, uint32_t ping) const {
  if (!client || !ping) return false;
  const auto answered = answered_.find(client);
  return answered != answered_.end() && answered->second >= ping;
}

bool TextTyperX11::Released(const Slot& slot) const {
  if (slot.press == 0) return true;
  return Answered(slot.client, slot.next_ping) || Clock::now() - slot.pressed_at >= kRebindAfter;
}

void TextTyperX11::WaitUntilReleased(const Slot& slot) {
  const Window client = slot.client;
  // A ping sent after the press: its answer says the press was read.
  uint32_t ping = 0;
  for (const auto& [id, to] : pings_) {
    if (to == client && id >= slot.next_ping) ping = id;
  }
  if (!ping) ping = Ping(client);
  if (ping < slot.next_ping) ping = 0;
  WaitFor(client, ping, slot.pressed_at + kRebindAfter);
}

void TextTyperX11::WaitFor(Window client, uint32_t ping, Clock::time_point deadline) {
  while (true) {
    Drain();
    if (Answered(client, ping)) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, 100)));
  }
  if (ping) {
    // No answer in time. A client that never answered is not asked again;
    // one that did is only slow, and asked again next time.
    if (!answered_.count(client)) {
      DH_LOG(INFO) << "No answer to a ping from window 0x" << std::hex << client
                   << "; typing waits by time for it";
      silent_.insert(client);
    }
    std::erase_if(pings_, [&](const auto& p) { return p.second == client; });
    StopWatchingRootIfDone();
  }
}

Window TextTyperX11::PingClient() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &focus, &revert);
  if (focus == None || focus == PointerRoot) return 0;
  if (focus == focus_) return focus_client_;
  focus_ = focus;
  focus_client_ = 0;
  x11::XErrorTrap trap(dpy_);  // the windows may go meanwhile
  Window window = focus;
  for (int depth = 0; window && depth < 64; ++depth) {
    Atom* protocols = nullptr;
    int count = 0;
    // The client's own top-level window: where WM_PROTOCOLS is. Not every
    // toolkit that answers pings lists _NET_WM_PING there (Tk does not).
    if (XGetWMProtocols(dpy_, window, &protocols, &count)) {
      XFree(protocols);
      focus_client_ = window;
      break;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, window, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root) break;
    window = parent;
  }
  return focus_client_;
}

uint32_t TextTyperX11::Ping(Window client) {
  if (!client || silent_.count(client)) return 0;
  if (!watching_root_) {
    // The answer goes to the root window; watched only while one is due,
    // so that the root's traffic does not pile up for us.
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    watching_root_ = true;
  }
  const uint32_t id = next_ping_++;
  pings_[id] = client;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = client;
  event.xclient.message_type = wm_protocols_;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
  event.xclient.data.l[1] = id;
  event.xclient.data.l[2] = static_cast<long>(client);
  x11::XErrorTrap trap(dpy_);
  XSendEvent(dpy_, client, False, NoEventMask, &event);
  XSync(dpy_, False);
  if (!trap.error_code()) return id;
  pings_.erase(id);  // gone: only time tells
  silent_.insert(client);
  StopWatchingRootIfDone();
  return 0;
}

void TextTyperX11::Tap(KeyCode keycode) {
  XTestFakeKeyEvent(dpy_, keycode, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, keycode, False, CurrentTime);
}

bool TextTyperX11::Bind(KeyCode keycode, KeySym keysym) {
  // A fresh copy of the server's map to change: Xlib's change request is
  // made from the whole description.
  XkbDescPtr xkb =
      XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask | XkbExplicitComponentsMask, XkbUseCoreKbd);
  if (!xkb) return false;
  const bool bound = BindOn(xkb, keycode, keysym);
  XkbFreeKeyboard(xkb, 0, True);
  // Our own change: the map is read again before the next lookup.
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = nullptr;
  return bound;
}

bool TextTyperX11::BindOn(XkbDescPtr xkb, KeyCode keycode, KeySym keysym) {
  // Two levels of the ALPHABETIC type, both the same keysym: the type takes
  // Shift and Caps Lock as its own, so neither can change the character
  // (with a one-level key, clients still apply Caps Lock to letters).
  XkbMapChangesRec changes{};
  int type = XkbAlphabeticIndex;
  if (XkbChangeTypesOfKey(xkb, keycode, 1, XkbGroup1Mask, &type, &changes) != Success) {
    return false;
  }
  KeySym* syms = XkbResizeKeySyms(xkb, keycode, 2);
  if (!syms) return false;
  syms[0] = syms[1] = keysym;
  if (!xkb->server && XkbAllocServerMap(xkb, XkbExplicitComponentsMask, 0) != Success) {
    return false;
  }
  // Explicit, so that the server keeps our type instead of guessing one.
  xkb->server->c_explicit[keycode] |= XkbExplicitKeyType1Mask;
  changes.changed |= XkbKeySymsMask | XkbExplicitComponentsMask;
  changes.first_key_sym = keycode;
  changes.num_key_syms = 1;
  changes.first_key_explicit = keycode;
  changes.num_key_explicit = 1;
  x11::XErrorTrap trap(dpy_);
  XkbChangeMap(dpy_, xkb, &changes);
  XSync(dpy_, False);
  if (trap.error_code()) {
    DH_LOG(WARNING) << "Cannot bind keycode " << static_cast<int>(keycode) << ": X error "
                    << trap.error_code();
    return false;
  }
  return true;
}

void TextTyperX11::Restore() {
  // The last characters typed on spare keycodes are read first: unbound
  // under a client still reading, they would be lost.
  for (const Slot& slot : slots_) {
    if (slot.keysym && !Released(slot)) WaitUntilReleased(slot);
  }
  Drain();
  if (!Map()) return;  // drops what is no longer ours
  XkbDescPtr xkb =
      XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask | XkbExplicitComponentsMask, XkbUseCoreKbd);
  if (!xkb) return;
  x11::XErrorTrap trap(dpy_);
  for (const Slot& slot : slots_) {
    if (!slot.keysym) continue;  // Map() dropped what is no longer ours
    XkbMapChangesRec changes{};
    if (XkbChangeTypesOfKey(xkb, slot.keycode, 0, XkbGroup1Mask, nullptr, &changes) != Success) {
      continue;
    }
    if (xkb->server) xkb->server->c_explicit[slot.keycode] &= ~XkbExplicitKeyType1Mask;
    changes.changed |= XkbKeySymsMask | XkbExplicitComponentsMask;
    changes.first_key_sym = slot.keycode;
    changes.num_key_syms = 1;
    changes.first_key_explicit = slot.keycode;
    changes.num_key_explicit = 1;
    XkbChangeMap(dpy_, xkb, &changes);
  }
  XSync(dpy_, False);
  XkbFreeKeyboard(xkb, 0, True);
  slots_.clear();
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = nullptr;
}

}  // namespace deskhelp::desktop
