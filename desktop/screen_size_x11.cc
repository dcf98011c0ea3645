// Primary screen size for X11: the CRTC of RandR's primary output, or of the
// first connected output when none is primary, or else the whole screen.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>

#include "desktop/screen_size.h"
#include "desktop/x11_display.h"

namespace deskhelp::desktop {
namespace {

class PrimaryScreenX11 : public PrimaryScreen {
 public:
  explicit PrimaryScreenX11(std::unique_ptr<XDisplay> display) : display_(std::move(display)) {}

  void Init();
  Size GetSize() override;

 private:
  Display* dpy() const { return display_->get(); }
  Size Query();
  bool OutputSize(XRRScreenResources* resources, RROutput output, Size* size);

  std::mutex mutex_;
  std::unique_ptr<XDisplay> display_;
  Window root_ = 0;
  bool randr_ = false;
  int randr_event_base_ = 0;
  bool stale_ = true;
  Size size_;
};

void PrimaryScreenX11::Init() {
  root_ = DefaultRootWindow(dpy());
  int error_base = 0, major = 0, minor = 0;
  randr_ = XRRQueryExtension(dpy(), &randr_event_base_, &error_base) &&
           XRRQueryVersion(dpy(), &major, &minor) && (major > 1 || (major == 1 && minor >= 3));
  if (randr_) {
    XRRSelectInput(dpy(), root_,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  // Without RandR the root's own size changes are what there is to watch.
  XSelectInput(dpy(), root_, StructureNotifyMask);
  XSync(dpy(), False);
}

bool PrimaryScreenX11::OutputSize(XRRScreenResources* resources, RROutput output, Size* size) {
  XRROutputInfo* info = XRRGetOutputInfo(dpy(), resources, output);
  if (!info) return false;
  bool found = false;
  if (info->connection == RR_Connected && info->crtc) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy(), resources, info->crtc);
    if (crtc) {
      if (crtc->width > 0 && crtc->height > 0) {
        *size = {static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
        found = true;
      }
      XRRFreeCrtcInfo(crtc);
    }
  }
  XRRFreeOutputInfo(info);
  return found;
}

Size PrimaryScreenX11::Query() {
  Size size;
  if (randr_) {
    XErrorTrap trap(dpy());
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy(), root_);
    if (resources) {
      bool found = false;
      const RROutput primary = XRRGetOutputPrimary(dpy(), root_);
      if (primary) found = OutputSize(resources, primary, &size);
      for (int i = 0; !found && i < resources->noutput; ++i) {
        found = OutputSize(resources, resources->outputs[i], &size);
      }
      XRRFreeScreenResources(resources);
      if (found) return size;
    }
  }
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(dpy(), root_, &attributes)) {
    size = {attributes.width, attributes.height};
  }
  return size;
}

Size PrimaryScreenX11::GetSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (display_->lost()) return size_;
  while (XPending(dpy()) > 0) {
    XEvent event;
    XNextEvent(dpy(), &event);
    if (randr_) XRRUpdateConfiguration(&event);
    stale_ = true;  // every event selected here is some change of the screen
  }
  if (stale_) {
    size_ = Query();
    stale_ = display_->lost();
  }
  return size_;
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
