// Cursor monitor for X11: XFixes tells of every change of the displayed
// cursor, and hands out its image with a serial number that identifies the
// shape.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "base/logging.h"
#include "desktop/cursor_monitor.h"
#include "desktop/x11_display.h"

namespace deskhelp::desktop {
namespace {

// Filters in two stages: a cursor notification sets changed_, and the serial of the image then
// read decides whether the callback hears of it. The Init that takes an error string selects the
// notifications and has to succeed first; the Init that takes a callback only stores it, and until
// then Capture does nothing.
class CursorMonitorX11 : public CursorMonitor {
 public:
  explicit CursorMonitorX11(std::unique_ptr<XDisplay> display) : display_(std::move(display)) {}

  bool Init(std::string* error);
  void Init(Callback* callback, Mode mode) override;
  void Capture() override;

 private:
  Display* dpy() const { return display_->get(); }
  std::unique_ptr<MouseCursor> ReadCursor(unsigned long* serial);

  std::unique_ptr<XDisplay> display_;
  int fixes_event_base_ = 0;
  Callback* callback_ = nullptr;
  // Set until the shape in force has been read once, and on every change
  // notification since.
  bool changed_ = true;
  // Kept apart from last_serial_ so that the first shape is reported whatever its serial, even 0.
  bool have_serial_ = false;
  unsigned long last_serial_ = 0;
};

bool CursorMonitorX11::Init(std::string* error) {
  int fixes_error_base = 0;
  // The server assigns extension event numbers at run time, so Capture recognises a cursor event
  // only as this base plus XFixesCursorNotify.
  if (!XFixesQueryExtension(dpy(), &fixes_event_base_, &fixes_error_base)) {
    *error = "X display " + display_->name() + " has no XFIXES extension";
    return false;
  }
  int major = 0, minor = 0;
  // XFixes expects a client to announce its version before it makes other requests; the numbers
  // that come back are not used.
  XFixesQueryVersion(dpy(), &major, &minor);
  XFixesSelectCursorInput(dpy(), DefaultRootWindow(dpy()), XFixesDisplayCursorNotifyMask);
  // Waits until the server has handled the selection, so changes from here on are notified. False
  // keeps events that are already queued.
  XSync(dpy(), False);
  return true;
}

void CursorMonitorX11::Init(Callback* callback, Mode) { callback_ = callback; }

std::unique_ptr<MouseCursor> CursorMonitorX11::ReadCursor(unsigned long* serial) {
  // Xlib returns the struct and its pixels as one allocation, so everything needed is copied out
  // before the single XFree below.
  XFixesCursorImage* x_cursor = XFixesGetCursorImage(dpy());
  if (!x_cursor) return nullptr;
  *serial = x_cursor->cursor_serial;
  const Size size{x_cursor->width, x_cursor->height};
  auto image = Frame::Create(size);
  // Xlib keeps each 32-bit ARGB pixel in an unsigned long, whatever its
  // width; the low 32 bits are the pixel.
  const unsigned long* src = x_cursor->pixels;
  uint8_t* dst = image->data();
  const size_t count = static_cast<size_t>(image->width()) * image->height();
  // One running index is enough because Frame::Create packs its rows without padding. A pixel
  // 0x80402010 is stored as bytes 10 20 40 80: blue, green, red, alpha.
  for (size_t i = 0; i < count; ++i, dst += Frame::kBytesPerPixel) {
    const uint32_t argb = static_cast<uint32_t>(src[i]);
    dst[0] = argb & 0xff;
    dst[1] = (argb >> 8) & 0xff;
    dst[2] = (argb >> 16) & 0xff;
    dst[3] = (argb >> 24) & 0xff;
  }
  const Point hotspot{x_cursor->xhot, x_cursor->yhot};
  XFree(x_cursor);
  return std::make_unique<MouseCursor>(std::move(image), hotspot);
}

void CursorMonitorX11::Capture() {
  if (!callback_ || display_->lost()) return;
  // XPending never blocks, so this empties the queue and returns at once when nothing has
  // happened. Several notifications since the last call collapse into one read of the current
  // shape.
  while (XPending(dpy()) > 0) {
    XEvent event;
    XNextEvent(dpy(), &event);
    if (event.type == fixes_event_base_ + XFixesCursorNotify) changed_ = true;
  }
  if (!changed_) return;
  changed_ = false;
  unsigned long serial = 0;
  std::unique_ptr<MouseCursor> cursor = ReadCursor(&serial);
  if (!cursor) return;
  // A notification need not mean a new shape: if the cursor went from A to B and back to A between
  // two calls, the serial is still A's and nothing is reported.
  if (have_serial_ && serial == last_serial_) return;
  have_serial_ = true;
  last_serial_ = serial;
  callback_->OnMouseCursor(std::move(cursor));
}

}  // namespace

std::unique_ptr<CursorMonitor> CursorMonitor::Create(const CaptureOptions& options,
                                                     std::string* error) {
  std::string reason;
  auto display = XDisplay::Open(options.display_name, &reason);
  std::unique_ptr<CursorMonitorX11> monitor;
  if (display) {
    monitor = std::make_unique<CursorMonitorX11>(std::move(display));
    if (!monitor->Init(&reason)) monitor.reset();
  }
  if (!monitor && error) *error = reason;
  return monitor;
}

}  // namespace deskhelp::desktop
