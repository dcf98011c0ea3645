// Typing characters into X clients, for the injector's Unicode path.
//
// A character the keyboard layout has (in any group, at any level) is typed
// by its own key, with Shift, the third-level shift (AltGr) or a locked group
// set for it and put back after. Any other character is typed on a spare
// keycode (one with no symbols) bound to its keysym.
//
// Why rebinding waits. A client translates a key event with the keymap it
// holds at that moment, and when it takes a changed keymap depends on the
// toolkit: Xlib refetches it as soon as the change is read from the socket,
// possibly before key events queued ahead of it; Tk translates keys as it
// reads them but takes the new keymap only when it handles the
// MappingNotify, later. A spare keycode rebound under a busy client is read
// with the wrong binding either way: dropped, repeated and swapped
// characters. So:
//   - every spare keycode takes part, used least recently first, and a
//     binding stays until its keycode is needed for another character;
//   - a keycode is rebound only once the client that got its last press has
//     answered a _NET_WM_PING sent after that press;
//   - after the rebinding the key is pressed only once the focused client
//     has answered a ping sent after the change, i.e. handled its
//     MappingNotify.
// X has no round trip through another client; a ping is the one that
// toolkits (GTK, Qt, Chromium, Tk) answer in turn with their other events.
// Every client's top-level window is asked, since not all list the protocol
// (Tk does not). A client that leaves its first ping unanswered for
// kRebindAfter is not asked again and gets waits by time instead:
// kRebindAfter after a press before the rebinding, kRefreshAfter after the
// rebinding before the press. One that answered before and is late now
// is waited for up to kRebindAfter each time.
// Text arrives late rather than wrong.
// The wait is on the calling thread; input after it keeps its order.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace deskhelp::desktop {

// How long a press on a spare keycode keeps the keycode's binding when no
// ping answer says that the client has read it.
inline constexpr std::chrono::milliseconds kRebindAfter{2000};
// How long a client that does not answer pings is given to read a new
// binding before the key is pressed.
inline constexpr std::chrono::milliseconds kRefreshAfter{250};

// A key of the layout that types a keysym: press `modifiers` (real
// modifiers, by their keys) and lock `group` first.
struct LayoutKey {
  KeyCode keycode = 0;
  unsigned modifiers = 0;  // to add to the state in force
  int group = 0;           // the effective group to type in
};

// The layout key that types `keysym` (or a keysym of the same character) when the state is `state`,
// adding only modifiers in `addable` (and changing the group only when `may_change_group`); the one
// that changes least. Null when there is none. A key whose level would be changed by Caps Lock in
// the client (a Lock not consumed by its type) does not count. Keycodes in `skip` are not looked at
// (the spare keycodes we bound).
std::optional<LayoutKey> FindLayoutKey(XkbDescPtr xkb, const XkbStateRec& state, KeySym keysym,
                                       unsigned addable, bool may_change_group,
                                       const std::bitset<256>& skip);

class TextTyperX11 {
 public:
  // `xkb_event_base` from XkbQueryExtension on `display`.
  TextTyperX11(Display* display, int xkb_event_base);
  ~TextTyperX11();
  TextTyperX11(const TextTyperX11&) = delete;
  TextTyperX11& operator=(const TextTyperX11&) = delete;

  // Reads what the server sent: keymap changes, ping answers.
  void Drain();
  // A press and release that type `keysym`; false if it cannot be typed.
  bool Type(KeySym keysym);
  // Gives back every spare keycode still bound by us.
  void Restore();

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    KeyCode keycode = 0;
    KeySym keysym = 0;   // 0: not bound by us
    uint64_t press = 0;  // serial of its last press, 0 never
    Clock::time_point pressed_at;
    Window client = 0;       // whose window had the focus; 0 none known
    uint32_t next_ping = 0;  // the first ping id sent after the press
  };

  // The keymap as the server has it now, null if it cannot be read; the
  // spare keycodes and modifier keys follow it.
  XkbDescPtr Map();
  void HandleEvent(XEvent& event);
  bool TypeOnLayout(KeySym keysym);
  // A spare keycode bound to `keysym`; `rebound` set when it was bound now.
  KeyCode SpareFor(KeySym keysym, bool* rebound);
  bool Bind(KeyCode keycode, KeySym keysym);
  bool BindOn(XkbDescPtr xkb, KeyCode keycode, KeySym keysym);
  // Whether the slot's last press can no longer be read with its binding.
  bool Released(const Slot& slot) const;
  // Pings the client of `slot`'s press unless a ping after it is under way,
  // and waits until Released(slot).
  void WaitUntilReleased(const Slot& slot);
  bool Answered(Window client, uint32_t ping) const;
  // Reads events until `client` answered `ping` (0: none) or `deadline`;
  // a client that never answered and does not now is not pinged again.
  void WaitFor(Window client, uint32_t ping, Clock::time_point deadline);
  // The client's top-level window (with WM_PROTOCOLS) of the focus, 0 if
  // none.
  Window PingClient();
  // Sends `client` a _NET_WM_PING; its id, 0 if none was sent.
  uint32_t Ping(Window client);
  void StopWatchingRootIfDone();
  void Tap(KeyCode keycode);

  Display* const dpy_;
  const int xkb_event_base_;
  XkbDescPtr xkb_ = nullptr;  // null: fetch again
  Atom wm_protocols_;
  Atom net_wm_ping_;
  std::vector<Slot> slots_;
  bool slots_found_ = false;
  uint64_t presses_ = 0;
  // Pings under way: id -> client; per client the highest id answered; the
  // clients that let a ping go unanswered.
  std::map<uint32_t, Window> pings_;
  std::map<Window, uint32_t> answered_;
  std::set<Window> silent_;
  uint32_t next_ping_ = 1;
  bool watching_root_ = false;
  // The keys that add Shift and the third level, and the latter's mask.
  KeyCode shift_key_ = 0;
  KeyCode level3_key_ = 0;
  unsigned level3_mask_ = 0;
  Window focus_ = 0;         // the focus PingClient last looked at
  Window focus_client_ = 0;  // and what it found
};

}  // namespace deskhelp::desktop
