// Primary screen for X11: RandR's primary monitor (which is the primary
// output's CRTC unless a monitor was defined by hand), else the CRTC of the
// primary output, or of the first connected output when none is primary,
// or else the whole root window.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>

#include "desktop/screen_size.h"
#include "desktop/x11_display.h"

namespace deskhelp::desktop {
namespace {

// Keeps one cached rectangle for the primary screen and asks the server again only after an event
// has arrived on its own display connection. Init selects those events and must run before the
// first GetRect. Each GetRect drains the queue under the mutex, and any event marks the cache
// stale, so that Query then walks its fallbacks from monitor to output to root window.
class PrimaryScreenX11 : public PrimaryScreen {
 public:
  explicit PrimaryScreenX11(std::unique_ptr<XDisplay> display) : display_(std::move(display)) {}

  void Init();
  Rect GetRect() override;

 private:
  Display* dpy() const { return display_->get(); }
  Rect Query();
  bool PrimaryMonitor(Rect* rect);
  bool OutputRect(XRRScreenResources* resources, RROutput output, Rect* rect);

  // Held for the whole of GetRect, so that callers on different threads take turns with the
  // connection, the event queue and the cached rectangle.
  std::mutex mutex_;
  std::unique_ptr<XDisplay> display_;
  Window root_ = 0;
  bool randr_ = false;
  bool monitors_ = false;  // RandR 1.5
  int randr_event_base_ = 0;
  // True at first, so the first GetRect queries even though no event has come.
  bool stale_ = true;
  Rect rect_;
};

void PrimaryScreenX11::Init() {
  root_ = DefaultRootWindow(dpy());
  int error_base = 0, major = 0, minor = 0;
  // XRRGetScreenResourcesCurrent and XRRGetOutputPrimary, which Query calls, came with RandR 1.3;
  // an older server is treated as having no RandR.
  randr_ = XRRQueryExtension(dpy(), &randr_event_base_, &error_base) &&
           XRRQueryVersion(dpy(), &major, &minor) && (major > 1 || (major == 1 && minor >= 3));
  // With randr_ set, major is at least 1, so testing minor alone is enough: 1.4 gives false, 1.5
  // and 2.0 give true.
  monitors_ = randr_ && (major > 1 || minor >= 5);
  if (randr_) {
    XRRSelectInput(dpy(), root_,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  // Without RandR the root's own size changes are what there is to watch.
  XSelectInput(dpy(), root_, StructureNotifyMask);
  XSync(dpy(), False);
}

bool PrimaryScreenX11::PrimaryMonitor(Rect* rect) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy(), root_, True, &count);
  if (!monitors) return false;
  bool found = false;
  for (int i = 0; i < count && !found; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    if (m.primary && m.width > 0 && m.height > 0) {
      *rect = Rect::MakeXYWH(m.x, m.y, m.width, m.height);
      found = true;
    }
  }
  XRRFreeMonitors(monitors);
  return found;
}

bool PrimaryScreenX11::OutputRect(XRRScreenResources* resources, RROutput output, Rect* rect) {
  XRROutputInfo* info = XRRGetOutputInfo(dpy(), resources, output);
  if (!info) return false;
  bool found = false;
  // A connected output that is switched off has no CRTC, and so no rectangle to report.
  if (info->connection == RR_Connected && info->crtc) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy(), resources, info->crtc);
    if (crtc) {
      if (crtc->width > 0 && crtc->height > 0) {
        *rect = Rect::MakeXYWH(crtc->x, crtc->y, static_cast<int>(crtc->width),
                               static_cast<int>(crtc->height));
        found = true;
      }
      XRRFreeCrtcInfo(crtc);
    }
  }
  XRRFreeOutputInfo(info);
  return found;
}

Rect PrimaryScreenX11::Query() {
  Rect rect;
  if (randr_) {
    // Outputs can change between these requests; the trap covers the X errors that may result,
    // through every RandR return below.
    XErrorTrap trap(dpy());
    if (monitors_ && PrimaryMonitor(&rect)) return rect;
    // The "Current" call returns what the server already knows, without the slow hardware probe of
    // XRRGetScreenResources.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy(), root_);
    if (resources) {
      bool found = false;
      const RROutput primary = XRRGetOutputPrimary(dpy(), root_);
      if (primary) found = OutputRect(resources, primary, &rect);
      for (int i = 0; !found && i < resources->noutput; ++i) {
        found = OutputRect(resources, resources->outputs[i], &rect);
      }
      XRRFreeScreenResources(resources);
      if (found) return rect;
    }
  }
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(dpy(), root_, &attributes)) {
    rect = Rect::MakeXYWH(0, 0, attributes.width, attributes.height);
  }
  return rect;
}

Rect PrimaryScreenX11::GetRect() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once the connection is lost, the last known rectangle keeps being returned.
  if (display_->lost()) return rect_;
  while (XPending(dpy()) > 0) {
    XEvent event;
    XNextEvent(dpy(), &event);
    // Lets Xlib update its own record of the screen's size, which it does not do by itself for
    // RandR events.
    if (randr_) XRRUpdateConfiguration(&event);
    stale_ = true;  // every event selected here is some change of the screen
  }
  if (stale_) {
    rect_ = Query();
    stale_ = display_->lost();
  }
  return rect_;
}

}  // namespace

std::unique_ptr<PrimaryScreen> PrimaryScreen::Create(const std::string& display_name,
                                                     std::string* error) {
  std::string reason;
  auto display = XDisplay::Open(display_name, &reason);
  if (!display) {
    if (error) *error = reason;
    return nullptr;
  }
  auto screen = std::make_unique<PrimaryScreenX11>(std::move(display));
  screen->Init();
  return screen;
}

}  // namespace deskhelp::desktop
