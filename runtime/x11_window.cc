/*
 * Finds and adjusts an X window that another client owns, over a separate Xlib connection. Open
 * connects and interns the atoms that the other methods rely on; FindWindow walks the window tree
 * and gives the id that the rest take. Frame, size limits and title are properties set on the
 * window, while minimising and activating are requests to the window manager. Xlib buffers what it
 * sends, so each method that changes a window ends in a flush or a sync; otherwise the request
 * could sit unsent.
 */
#include "runtime/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <vector>

#include "base/x11_errors.h"

namespace deskhelp::runtime {
struct X11Connection::Impl {
  Display* display = nullptr;
  Atom net_wm_pid, net_wm_name, utf8_string, motif_wm_hints, net_active_window, wm_state;

  // False creates the atom when no client has named it yet, so a property can be set before anyone
  // else has used it.
  Atom Intern(const char* name) { return XInternAtom(display, name, False); }

  // A property that is missing or of another type still gives Success, but with a count of 0, so
  // the count decides. Format 32 items arrive as longs, also where long has 64 bits.
  bool GetCardinal(Window window, Atom property, long* value) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success)
      return false;
    bool ok = data && count == 1 && format == 32;
    if (ok) *value = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return ok;
  }

  std::string GetName(Window window) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string name;
    // The length is in 4-byte units: at most 16384 bytes of title are read. A missing or empty
    // _NET_WM_NAME falls back to the older WM_NAME below.
    if (XGetWindowProperty(display, window, net_wm_name, 0, 4096, False, utf8_string, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 8) {
      name.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    if (name.empty()) {
      char* legacy = nullptr;
      if (XFetchName(display, window, &legacy) && legacy) {
        name = legacy;
        XFree(legacy);
      }
    }
    return name;
  }

  // Chromium's browser windows carry the class "Chromium-browser"; its
  // other windows (the group leader, the clipboard) do not.
  bool IsBrowserWindow(Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return false;
    bool browser = hint.res_class && std::strcmp(hint.res_class, "Chromium-browser") == 0;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return browser;
  }

  // Depth-first, testing a window before its children, so the first match wins. From the root with
  // depth 3, windows up to three levels below it are tested; those at depth 0 are not expanded.
  Window Search(Window window, long pid, const std::string& title, int depth) {
    long window_pid = 0;
    if (GetCardinal(window, net_wm_pid, &window_pid) && window_pid == pid &&
        (title.empty() ? IsBrowserWindow(window) : GetName(window) == title))
      return window;
    if (depth == 0) return 0;
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    // A window that vanished in the meantime counts as no match, and the caller goes on with its
    // siblings.
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    // The condition ends the loop on a match, rather than a return, so the child list is still
    // freed.
    for (unsigned int i = 0; i < count && !found; ++i)
      found = Search(children[i], pid, title, depth - 1);
    if (children) XFree(children);
    return found;
  }
};

std::unique_ptr<X11Connection> X11Connection::Open() {
  // A window can vanish between two requests; such errors must not end
  // the program, nor must the X server going away.
  x11::InstallXErrorHandlers();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  x11::KeepAliveOnConnectionLoss(display);
  std::unique_ptr<X11Connection> connection(new X11Connection);
  connection->impl_ = std::make_unique<Impl>();
  Impl& impl = *connection->impl_;
  // Intern uses the display, so it must be set before the atoms are fetched.
  impl.display = display;
  impl.net_wm_pid = impl.Intern("_NET_WM_PID");
  impl.net_wm_name = impl.Intern("_NET_WM_NAME");
  impl.utf8_string = impl.Intern("UTF8_STRING");
  impl.motif_wm_hints = impl.Intern("_MOTIF_WM_HINTS");
  impl.net_active_window = impl.Intern("_NET_ACTIVE_WINDOW");
  impl.wm_state = impl.Intern("WM_STATE");
  return connection;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
X11Connection::~X11Connection() {
  if (impl_ && impl_->display) XCloseDisplay(impl_->display);
}

unsigned long X11Connection::FindWindow(long pid, const std::string& title) {
  // Windows of other programs come and go while we look at them.
  x11::XErrorTrap trap(impl_->display);
  // Window managers reparent clients into frames, so look a few levels deep.
  return impl_->Search(DefaultRootWindow(impl_->display), pid, title, 3);
}

void X11Connection::SetFrameless(unsigned long window, bool can_resize, bool can_minimize,
                                 bool can_maximize) {
  // Motif hints: flags (functions | decorations), functions, decorations,
  // input mode, status. Functions list what the window manager may offer.
  enum { kFuncResize = 2, kFuncMove = 4, kFuncMinimize = 8, kFuncMaximize = 16, kFuncClose = 32 };
  long functions = kFuncMove | kFuncClose;
  if (can_resize) functions |= kFuncResize;
  if (can_minimize) functions |= kFuncMinimize;
  // Maximising changes the size, so it is offered only with resizing. With can_resize false and
  // the other two true, functions is 4 + 32 + 8 = 44.
  if (can_maximize && can_resize) functions |= kFuncMaximize;
  // 1 | 2 marks the functions and decorations fields as set; decorations of 0 then asks for no
  // title bar or border. The array is of long because Xlib expects that for format 32.
  long hints[5] = {1 | 2, functions, 0, 0, 0};
  XChangeProperty(impl_->display, window, impl_->motif_wm_hints, impl_->motif_wm_hints, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
  XFlush(impl_->display);
}

void X11Connection::SetFixedSize(unsigned long window, int width, int height) {
  XSizeHints hints;
  std::memset(&hints, 0, sizeof hints);
  long supplied = 0;
  // Reads the present hints first so that the owner's other ones survive the write. If there are
  // none, the zeroed struct serves. Equal minimum and maximum tell the window manager that the
  // size is fixed.
  XGetWMNormalHints(impl_->display, window, &hints, &supplied);
  hints.flags |= PMinSize | PMaxSize;
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  XSetWMNormalHints(impl_->display, window, &hints);
  XFlush(impl_->display);
}

void X11Connection::SetTitle(unsigned long window, const std::string& title) {
  XChangeProperty(impl_->display, window, impl_->net_wm_name, impl_->utf8_string, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  // Sets the older WM_NAME too, for readers that do not know _NET_WM_NAME.
  XStoreName(impl_->display, window, title.c_str());
  XFlush(impl_->display);
}

std::string X11Connection::GetTitle(unsigned long window) { return impl_->GetName(window); }

void X11Connection::Minimize(unsigned long window) {
  XIconifyWindow(impl_->display, window, DefaultScreen(impl_->display));
  XFlush(impl_->display);
}

void X11Connection::Activate(unsigned long window) {
  Display* display = impl_->display;
  // Maps the window if it is unmapped or iconic, and raises it; the message that follows asks for
  // the focus.
  XMapRaised(display, window);
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = impl_->net_active_window;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // source: application
  event.xclient.data.l[1] = CurrentTime;
  // Sent to the root window with these masks, the event reaches the window manager, which listens
  // there.
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

void X11Connection::Restore(unsigned long window) {
  // ICCCM: a client leaves the Iconic state by mapping its window; a window
  // manager takes the map as a request and shows the frame again.
  Activate(window);
  // Waits until the server has handled the requests, not until the window manager has acted on
  // them.
  XSync(impl_->display, False);
}

bool X11Connection::GetPosition(unsigned long window, int* x, int* y) {
  Window child;
  // Translates the window's own corner, since its stored x and y are relative to its parent, which
  // may be a window manager's frame.
  return XTranslateCoordinates(impl_->display, window, DefaultRootWindow(impl_->display), 0, 0, x,
                               y, &child);
}

// Takes root coordinates. During a drag, a window that began at x 100 with the pointer at 300 is
// moved to 120 once the pointer reaches 320.
void X11Connection::Move(unsigned long window, int x, int y) {
  XMoveWindow(impl_->display, window, x, y);
  XFlush(impl_->display);
}

}  // namespace deskhelp::runtime
