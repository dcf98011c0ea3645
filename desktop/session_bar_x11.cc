#include "desktop/session_bar_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "desktop/frame.h"
#include "desktop/screen_size.h"
#include "desktop/session_bar_view.h"
#include "desktop/x11_display.h"

namespace deskhelp::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the bar makes sure it is mapped and on top without being told.
constexpr milliseconds kWatchdog{1000};
// How soon after an unmap, a hidden state or a cover it looks again; also
// the shortest time between two raises, so that another window that keeps
// raising itself cannot make the two spin.
constexpr milliseconds kRecheck{50};
constexpr milliseconds kMinRaiseInterval{200};

constexpr int kTopMargin = 6;

// Motif window-manager hints: no decorations, and of the functions only
// moving (no close, minimise, maximise or resize through the manager).
struct MotifHints {
  unsigned long flags;
  unsigned long functions;
  unsigned long decorations;
  long input_mode;
  unsigned long status;
};
constexpr unsigned long kMwmHintsFunctions = 1, kMwmHintsDecorations = 2, kMwmFuncMove = 4;

}  // namespace

struct SessionBar::Impl {
  std::unique_ptr<XDisplay> x;
  std::string display_name;
  std::unique_ptr<PrimaryScreen> primary;  // where the bar goes first
  // Connections some client closed (xkill on the bar): closing a lost
  // connection can block for good in Xlib, so they are only let go.
  std::vector<std::unique_ptr<XDisplay>> lost;
  std::function<void()> on_end;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<unsigned long> xid{0};
  std::atomic<bool> shortcut{false};  // grabbed, and so named on the bar

  std::mutex mutex;  // guards the three below
  SessionBarState wanted;
  bool changed = false;
  bool stop = false;

  // The bar's thread only.
  Display* dpy = nullptr;
  Window root = 0;
  Window window = 0;
  SessionBarState shown;
  int width = 0, height = 0;
  bool hover = false, pressed = false, obscured = false, ended = false;
  bool mapped_once = false;
  // Where the bar sits: its top centre, root coordinates. The person may
  // drag it aside; it stays whole on the screen.
  int center_x = -1, top_y = -1;
  bool dragging = false;
  int drag_from_x = 0, drag_from_y = 0, drag_center_x = 0, drag_top_y = 0;
  Clock::time_point started;
  Clock::time_point last_end;
  Clock::time_point last_raise;
  Clock::time_point next_check;
  std::vector<unsigned int> grabbed;  // modifier sets of the grab
  KeyCode key = 0;
  std::unique_ptr<SessionBarView> view;
  GC gc = nullptr;  // for the root window's depth, so any bar window's

  Atom a_state, a_above, a_sticky, a_skip_taskbar, a_skip_pager, a_hidden, a_type, a_type_dock,
      a_motif, a_name, a_utf8, a_wm_state, a_pid, a_desktop;

  ~Impl() {
    if (wake_fd >= 0) close(wake_fd);
  }

  void Wake() {
    uint64_t one = 1;
    if (write(wake_fd, &one, sizeof(one)) < 0) {
      // A full counter still wakes the loop.
    }
  }

  void Run();
  void Atoms();
  void Fonts();
  bool Reconnect();
  void CreateWindow();
  void SetWindowProperties();
  void Layout();
  // Layout() and what follows from it: size, position, title, picture.
  void Relayout();
  void Draw();
  void Grab();
  void Ungrab();
  void Handle(XEvent& event);
  void Check();
  void Raise();
  bool InButton(int px, int py) const { return view->InButton(px, py); }
  void End() {
    // Once a second at most: a press that came while the session was
    // already ending asks nothing new, a later one asks again.
    Clock::time_point now = Clock::now();
    if (ended && now - last_end < std::chrono::seconds(1)) return;
    ended = true;
    last_end = now;
    DH_LOG(INFO) << "session bar: the person ended the session";
    if (on_end) on_end();
  }
  void Teardown();
  // The window's top-left corner for the current size.
  void Place(int* x, int* y);
};

void SessionBar::Impl::Place(int* x, int* y) {
  int screen = DefaultScreen(dpy);
  int screen_w = DisplayWidth(dpy, screen), screen_h = DisplayHeight(dpy, screen);
  if (center_x < 0) {
    // Top centre of the primary monitor, below a panel at the top of the
    // work area, if any.
    Rect monitor = primary ? primary->GetRect() : Rect::MakeXYWH(0, 0, screen_w, screen_h);
    if (monitor.IsEmpty()) monitor = Rect::MakeXYWH(0, 0, screen_w, screen_h);
    long area[4] = {0, 0, screen_w, screen_h};
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, root, XInternAtom(dpy, "_NET_WORKAREA", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data) {
      if (count == 4 && format == 32)
        for (int i = 0; i < 4; ++i) area[i] = reinterpret_cast<long*>(data)[i];
      XFree(data);
    }
    center_x = monitor.left + monitor.width() / 2;
    int area_top = static_cast<int>(area[1]);
    top_y =
        (area_top > monitor.top && area_top < monitor.bottom ? area_top : monitor.top) + kTopMargin;
  }
  *x = std::clamp(center_x - width / 2, 0, std::max(0, screen_w - width));
  *y = std::clamp(top_y, 0, std::max(0, screen_h - height));
}

void SessionBar::Impl::Atoms() {
  dpy = x->get();
  root = DefaultRootWindow(dpy);
  auto atom = [this](const char* name) { return XInternAtom(dpy, name, False); };
  a_state = atom("_NET_WM_STATE");
  a_above = atom("_NET_WM_STATE_ABOVE");
  a_sticky = atom("_NET_WM_STATE_STICKY");
  a_skip_taskbar = atom("_NET_WM_STATE_SKIP_TASKBAR");
  a_skip_pager = atom("_NET_WM_STATE_SKIP_PAGER");
  a_hidden = atom("_NET_WM_STATE_HIDDEN");
  a_type = atom("_NET_WM_WINDOW_TYPE");
  a_type_dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
  a_motif = atom("_MOTIF_WM_HINTS");
  a_name = atom("_NET_WM_NAME");
  a_utf8 = atom("UTF8_STRING");
  a_wm_state = atom("WM_STATE");
  a_pid = atom("_NET_WM_PID");
  a_desktop = atom("_NET_WM_DESKTOP");
}

void SessionBar::Impl::Fonts() { view = std::make_unique<SessionBarView>(); }

void SessionBar::Impl::Layout() {
  view->Layout(shown, shortcut, DisplayWidth(dpy, DefaultScreen(dpy)) - 16);
  width = view->width();
  height = view->height();
}

void SessionBar::Impl::SetWindowProperties() {
  std::string title = "deskhelp session: " + SessionBarText(shown);
  XChangeProperty(dpy, window, a_name, a_utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XStoreName(dpy, window, title.c_str());
  // Before each map: a window manager drops the states of a window it let
  // go (withdrawn), and reads them again when it takes the window on.
  Atom states[] = {a_above, a_sticky, a_skip_taskbar, a_skip_pager};
  XChangeProperty(dpy, window, a_state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(states), 4);
  long all_desktops = 0xFFFFFFFF;
  XChangeProperty(dpy, window, a_desktop, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&all_desktops), 1);
  XSizeHints* size = XAllocSizeHints();
  size->flags = PPosition | USPosition | PMinSize | PMaxSize;
  Place(&size->x, &size->y);
  size->min_width = size->max_width = width;
  size->min_height = size->max_height = height;
  XSetWMNormalHints(dpy, window, size);
  XFree(size);
}

void SessionBar::Impl::CreateWindow() {
  Layout();
  int x = 0, y = 0;
  Place(&x, &y);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0x1f2933;
  attributes.event_mask = ExposureMask | StructureNotifyMask | VisibilityChangeMask |
                          PropertyChangeMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask | LeaveWindowMask;
  window = XCreateWindow(dpy, root, x, y, static_cast<unsigned>(width),
                         static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  xid = window;
  XClassHint class_hint{const_cast<char*>("deskhelp-session-bar"), const_cast<char*>("Deskhelp")};
  XSetClassHint(dpy, window, &class_hint);
  // Never the focus: the window manager's keys act on the focused window.
  XWMHints* wm = XAllocWMHints();
  wm->flags = InputHint | StateHint;
  wm->input = False;
  wm->initial_state = NormalState;
  XSetWMHints(dpy, window, wm);
  XFree(wm);
  long pid = getpid();
  XChangeProperty(dpy, window, a_pid, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  Atom type = a_type_dock;
  XChangeProperty(dpy, window, a_type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&type), 1);
  MotifHints motif{kMwmHintsFunctions | kMwmHintsDecorations, kMwmFuncMove, 0, 0, 0};
  XChangeProperty(dpy, window, a_motif, a_motif, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&motif), 5);
  SetWindowProperties();
  if (!gc) gc = XCreateGC(dpy, root, 0, nullptr);
  XMapRaised(dpy, window);
  last_raise = Clock::now();
}

// Drawn in memory and put on the window in one request: cairo's own Xlib
// back-end would keep state for the connection (a device, glyph caches)
// that must be finished before the connection closes, under locks of its
// own and Xlib's. The bar is small and redrawn only when it changes.
void SessionBar::Impl::Draw() {
  if (!window || width <= 0 || height <= 0) return;
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(image);
  view->Draw(cr, hover, pressed);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  int screen = DefaultScreen(dpy);
  // cairo's RGB24 is 32-bit 0x00RRGGBB in this machine's byte order; Xlib
  // converts it for the server.
  XImage* picture = XCreateImage(
      dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap, 0,
      reinterpret_cast<char*>(cairo_image_surface_get_data(image)), static_cast<unsigned>(width),
      static_cast<unsigned>(height), 32, cairo_image_surface_get_stride(image));
  if (picture) {
    const uint32_t one = 1;
    picture->byte_order = *reinterpret_cast<const unsigned char*>(&one) ? LSBFirst : MSBFirst;
    XPutImage(dpy, window, gc, picture, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    picture->data = nullptr;  // cairo's
    XDestroyImage(picture);
  }
  cairo_surface_destroy(image);
}

void SessionBar::Impl::Grab() {
  shortcut = false;
  key = XKeysymToKeycode(dpy, XK_e);
  if (!key) {
    DH_LOG(WARNING) << "session bar: no key gives 'e'; " << kEndSessionShortcut << " is not set";
    return;
  }
  const unsigned int base = ControlMask | Mod1Mask | ShiftMask;
  // Caps Lock and Num Lock (Mod2 on common layouts) must not stop it.
  XErrorTrap trap(dpy);
  for (unsigned int locks :
       {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}}) {
    XGrabKey(dpy, key, base | locks, root, True, GrabModeAsync, GrabModeAsync);
    grabbed.push_back(base | locks);
  }
  XSync(dpy, False);
  if (trap.error_code()) {
    // Held by another program, all or in part: the bar does not offer it.
    DH_LOG(WARNING) << "session bar: " << kEndSessionShortcut
                    << " is taken by another program (X error " << trap.error_code() << ")";
    Ungrab();
    XSync(dpy, False);
  }
  shortcut = !grabbed.empty();
}

void SessionBar::Impl::Ungrab() {
  for (unsigned int modifiers : grabbed) XUngrabKey(dpy, key, modifiers, root);
  grabbed.clear();
}

void SessionBar::Impl::Raise() {
  Clock::time_point now = Clock::now();
  if (now - last_raise < kMinRaiseInterval) {
    next_check = std::min(next_check, last_raise + kMinRaiseInterval);
    return;
  }
  last_raise = now;
  XRaiseWindow(dpy, window);
}

// Mapped, not hidden, above: put right what is not.
void SessionBar::Impl::Check() {
  next_check = Clock::now() + kWatchdog;
  if (!window) {
    CreateWindow();
    return;
  }
  XWindowAttributes attributes{};
  XErrorTrap trap(dpy);
  Status ok = XGetWindowAttributes(dpy, window, &attributes);
  if (!ok || trap.error_code()) {
    // Destroyed by another client: made anew.
    DH_LOG(WARNING) << "session bar: its window is gone; making it again";
    window = 0;
    CreateWindow();
    return;
  }
  bool hidden = false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool above = false;
  if (XGetWindowProperty(dpy, window, a_state, 0, 32, False, XA_ATOM, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      if (atoms[i] == a_hidden) hidden = true;
      if (atoms[i] == a_above) above = true;
    }
    XFree(data);
  }
  if (attributes.map_state == IsUnviewable) {
    // Mapped inside a frame someone unmapped: withdrawn (ICCCM: an unmap
    // and a synthetic UnmapNotify to the root), so that the next look maps
    // it afresh and the window manager frames it anew.
    DH_LOG(INFO) << "session bar: its frame was hidden; showing it again";
    XUnmapWindow(dpy, window);
    XEvent unmap{};
    unmap.xunmap.type = UnmapNotify;
    unmap.xunmap.event = root;
    unmap.xunmap.window = window;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &unmap);
    next_check = Clock::now() + kRecheck;
    return;
  }
  if (attributes.map_state != IsViewable || hidden) {
    DH_LOG(INFO) << "session bar: it was hidden; showing it again";
    if (attributes.map_state == IsUnmapped) SetWindowProperties();
    XMapRaised(dpy, window);
    last_raise = Clock::now();
    next_check = Clock::now() + kRecheck * 4;
    return;
  }
  if (!above && Clock::now() - last_raise >= kMinRaiseInterval) {
    // Someone asked the window manager to take it out of the top layer.
    DH_LOG(INFO) << "session bar: it left the top layer; asking for it again";
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = a_state;
    message.xclient.format = 32;
    message.xclient.data.l[0] = 1;  // add
    message.xclient.data.l[1] = static_cast<long>(a_above);
    message.xclient.data.l[2] = static_cast<long>(a_sticky);
    message.xclient.data.l[3] = 1;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
  }
  if (obscured || !above) Raise();
}

void SessionBar::Impl::Handle(XEvent& event) {
  auto soon = [this] { next_check = std::min(next_check, Clock::now() + kRecheck); };
  switch (event.type) {
    case Expose:
      if (event.xexpose.window == window && event.xexpose.count == 0) Draw();
      break;
    case MapNotify:
      if (event.xmap.window == window && !mapped_once) {
        mapped_once = true;
        DH_LOG(INFO) << "session bar: mapped "
                     << std::chrono::duration_cast<milliseconds>(Clock::now() - started).count()
                     << " ms after it was asked for";
      }
      break;
    case UnmapNotify:
    case DestroyNotify:
      if (event.xany.window == window) soon();
      break;
    case VisibilityNotify:
      if (event.xvisibility.window == window) {
        obscured = event.xvisibility.state != VisibilityUnobscured;
        if (obscured) soon();
      }
      break;
    case PropertyNotify:
      if (event.xproperty.window == window &&
          (event.xproperty.atom == a_state || event.xproperty.atom == a_wm_state))
        soon();
      break;
    case ButtonPress:
      if (event.xbutton.window != window || event.xbutton.button != Button1) break;
      if (InButton(event.xbutton.x, event.xbutton.y)) {
        pressed = true;
        Draw();
      } else {
        // Anywhere else the bar is dragged aside.
        dragging = true;
        drag_from_x = event.xbutton.x_root;
        drag_from_y = event.xbutton.y_root;
        drag_center_x = center_x;
        drag_top_y = top_y;
      }
      break;
    case ButtonRelease:
      if (event.xbutton.window != window || event.xbutton.button != Button1) break;
      dragging = false;
      if (pressed) {
        pressed = false;
        Draw();
        if (InButton(event.xbutton.x, event.xbutton.y)) End();
      }
      break;
    case MotionNotify:
      if (dragging && event.xmotion.window == window) {
        int screen = DefaultScreen(dpy);
        center_x = std::clamp(drag_center_x + event.xmotion.x_root - drag_from_x, width / 2,
                              DisplayWidth(dpy, screen) - width / 2);
        top_y = std::clamp(drag_top_y + event.xmotion.y_root - drag_from_y, 0,
                           std::max(0, DisplayHeight(dpy, screen) - height));
        int x = 0, y = 0;
        Place(&x, &y);
        XMoveWindow(dpy, window, x, y);
        break;
      }
      [[fallthrough]];
    case LeaveNotify: {
      bool inside = event.type == MotionNotify && InButton(event.xmotion.x, event.xmotion.y);
      if (inside != hover) {
        hover = inside;
        Draw();
      }
      break;
    }
    case KeyPress:
      if (event.xkey.keycode == key) End();
      break;
    case MappingNotify:
      if (event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier) {
        XRefreshKeyboardMapping(&event.xmapping);
        bool had = shortcut;
        Ungrab();
        Grab();
        if (shortcut != had) Relayout();
      }
      break;
    default:
      break;
  }
}

// Another client can close the bar's connection (XKillClient, as xkill
// does): while the display still takes connections, the bar comes back on a
// new one.
bool SessionBar::Impl::Reconnect() {
  DH_LOG(WARNING) << "session bar: its X connection was closed; opening a new one";
  lost.push_back(std::move(x));
  gc = nullptr;  // belonged to the lost connection
  window = 0;
  xid = 0;
  grabbed.clear();
  obscured = hover = pressed = false;
  bool first_attempt = true;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stop) return false;
    }
    std::string error;
    x = XDisplay::Open(display_name, &error);
    if (x) {
      // The server took a new connection at once: it was this one's loss
      // alone, not the display's. (A server that ended, and one started
      // later on the same display, stay a lost display.)
      if (first_attempt) x11::ForgetConnectionLoss();
      break;
    }
    first_attempt = false;
    pollfd wake = {wake_fd, POLLIN, 0};
    if (poll(&wake, 1, 500) > 0) {
      uint64_t count = 0;
      if (read(wake_fd, &count, sizeof(count)) < 0) {
        // Woken for nothing.
      }
    }
  }
  Atoms();
  Grab();
  CreateWindow();
  XFlush(dpy);
  next_check = Clock::now() + kWatchdog;
  return true;
}

void SessionBar::Impl::Relayout() {
  int old_w = width, old_h = height;
  Layout();
  if (!window) return;
  if (width != old_w || height != old_h) {
    int x = 0, y = 0;
    Place(&x, &y);
    SetWindowProperties();
    XMoveResizeWindow(dpy, window, x, y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
  } else {
    SetWindowProperties();
  }
  Draw();
}

void SessionBar::Impl::Run() {
  Atoms();
  Fonts();
  {
    std::lock_guard lock(mutex);
    shown = wanted;
    changed = false;
  }
  Grab();
  CreateWindow();
  XFlush(dpy);
  next_check = Clock::now() + kWatchdog;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stop) break;
      if (changed) {
        shown = wanted;
        changed = false;
        Relayout();
      }
    }
    while (XPending(dpy)) {
      XEvent event;
      XNextEvent(dpy, &event);
      Handle(event);
    }
    if (x->lost()) {
      if (!Reconnect()) break;
      fds[0].fd = ConnectionNumber(dpy);
      continue;
    }
    if (Clock::now() >= next_check) Check();
    XFlush(dpy);
    int timeout = static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<milliseconds>(next_check - Clock::now()).count()));
    if (poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count = 0;
      if (read(wake_fd, &count, sizeof(count)) < 0) {
        // Nothing to read: woken for nothing.
      }
    }
  }
  Teardown();
}

void SessionBar::Impl::Teardown() {
  if (x && !x->lost()) {
    Ungrab();
    if (gc) XFreeGC(dpy, gc);
    gc = nullptr;
    if (window) XDestroyWindow(dpy, window);
    XSync(dpy, False);
  }
  xid = 0;
  window = 0;
  view.reset();
  x.reset();
}

std::unique_ptr<SessionBar> SessionBar::Show(const std::string& display,
                                             const SessionBarState& state,
                                             std::function<void()> on_end, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->started = Clock::now();
  impl->display_name = display;
  impl->x = XDisplay::Open(display, error);
  if (!impl->x) return nullptr;
  impl->primary = PrimaryScreen::Create(display);
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    if (error) *error = "no eventfd";
    return nullptr;
  }
  impl->on_end = std::move(on_end);
  impl->wanted = state;
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "session-bar");
    raw->Run();
  });
  return std::unique_ptr<SessionBar>(new SessionBar(std::move(impl)));
}

SessionBar::SessionBar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SessionBar::~SessionBar() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->Wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void SessionBar::Update(const SessionBarState& state) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->wanted = state;
    impl_->changed = true;
  }
  impl_->Wake();
}

unsigned long SessionBar::window() const { return impl_->xid.load(); }

bool SessionBar::shortcut() const { return impl_->shortcut.load(); }

}  // namespace deskhelp::desktop
