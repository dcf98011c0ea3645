#include "testing/x_client.h"

#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "base/x11_errors.h"

extern char** environ;

namespace deskhelp::test {

using x11::InstallXErrorHandlers;
using x11::XErrorTrap;

std::unique_ptr<XClient> XClient::Open(const std::string& display) {
  InstallXErrorHandlers();
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return nullptr;
  return std::unique_ptr<XClient>(new XClient(d));
}

XClient::~XClient() { XCloseDisplay(display_); }

void XClient::Sync() { XSync(display_, False); }

void XClient::FillRect(int x, int y, int w, int h, uint32_t rgb) {
  Window root = DefaultRootWindow(display_);
  GC gc = XCreateGC(display_, root, 0, nullptr);
  XSetForeground(display_, gc, rgb);
  XSetSubwindowMode(display_, gc, IncludeInferiors);
  XFillRectangle(display_, root, gc, x, y, w, h);
  XFreeGC(display_, gc);
  XSync(display_, False);
}

Window XClient::MapWindow(int x, int y, int w, int h, uint32_t rgb) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = rgb;
  attributes.override_redirect = True;
  Window window =
      XCreateWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
  XMapWindow(display_, window);
  XSync(display_, False);
  return window;
}

void XClient::FillWindow(Window window, int x, int y, int w, int h, uint32_t rgb) {
  GC gc = XCreateGC(display_, window, 0, nullptr);
  XSetForeground(display_, gc, rgb);
  XFillRectangle(display_, window, gc, x, y, w, h);
  XFreeGC(display_, gc);
  XSync(display_, False);
}

void XClient::SetRootCursor(int w, int h, const uint32_t* argb, int hot_x, int hot_y) {
  Window root = DefaultRootWindow(display_);
  Pixmap pixmap = XCreatePixmap(display_, root, w, h, 32);
  XImage* image = XCreateImage(display_, nullptr, 32, ZPixmap, 0, nullptr, w, h, 32, w * 4);
  std::vector<uint32_t> pixels(argb, argb + static_cast<size_t>(w) * h);
  image->data = reinterpret_cast<char*>(pixels.data());
  GC gc = XCreateGC(display_, pixmap, 0, nullptr);
  XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, w, h);
  image->data = nullptr;
  XDestroyImage(image);
  XFreeGC(display_, gc);
  XRenderPictFormat* format = XRenderFindStandardFormat(display_, PictStandardARGB32);
  Picture picture = XRenderCreatePicture(display_, pixmap, format, 0, nullptr);
  Cursor cursor = XRenderCreateCursor(display_, picture, hot_x, hot_y);
  XDefineCursor(display_, root, cursor);
  XRenderFreePicture(display_, picture);
  XFreePixmap(display_, pixmap);
  XFreeCursor(display_, cursor);
  XSync(display_, False);
}

bool XClient::SetScreenSize(int width, int height) {
  XErrorTrap trap(display_);  // switching the CRTC off may be refused; fine
  Window root = DefaultRootWindow(display_);
  // The CRTC must fit the new screen: switch it off first.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root);
  for (int i = 0; res && i < res->ncrtc; ++i) {
    XRRSetCrtcConfig(display_, res, res->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr,
                     0);
  }
  if (res) XRRFreeScreenResources(res);
  const int mm_w = width * 254 / 960, mm_h = height * 254 / 960;
  XRRSetScreenSize(display_, root, width, height, mm_w, mm_h);
  XSync(display_, False);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, root, &attributes);
  return attributes.width == width && attributes.height == height;
}

bool XClient::SetOutputMode(int width, int height) {
  Window root = DefaultRootWindow(display_);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root);
  if (!res || res->noutput == 0 || res->ncrtc == 0) {
    if (res) XRRFreeScreenResources(res);
    return false;
  }
  const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
  XRRModeInfo info{};
  info.width = width;
  info.height = height;
  info.hTotal = width;
  info.vTotal = height;
  info.dotClock = static_cast<unsigned long>(width) * height * 60;
  info.name = const_cast<char*>(name.c_str());
  info.nameLength = name.size();
  RRMode mode = XRRCreateMode(display_, root, &info);
  RROutput output = res->outputs[0];
  XRRAddOutputMode(display_, output, mode);
  Status status = XRRSetCrtcConfig(display_, res, res->crtcs[0], CurrentTime, 0, 0, mode,
                                   RR_Rotate_0, &output, 1);
  XRRFreeScreenResources(res);
  XSync(display_, False);
  return status == RRSetConfigSuccess;
}

bool XClient::SetPrimaryMonitor(int x, int y, int w, int h) {
  const Atom name = XInternAtom(display_, "deskhelp-test", False);
  {
    // The server refuses to redefine a monitor: one set before goes first.
    XErrorTrap none_yet(display_);
    XRRDeleteMonitor(display_, DefaultRootWindow(display_), name);
    XSync(display_, False);
  }
  XErrorTrap trap(display_);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, 0);
  if (!monitor) return false;
  monitor->name = name;
  monitor->primary = True;
  monitor->automatic = False;
  monitor->x = x;
  monitor->y = y;
  monitor->width = w;
  monitor->height = h;
  monitor->mwidth = w * 254 / 960;
  monitor->mheight = h * 254 / 960;
  XRRSetMonitor(display_, DefaultRootWindow(display_), monitor);
  XRRFreeMonitors(monitor);
  XSync(display_, False);
  return trap.error_code() == 0;
}

bool SetKeyboardLayout(const std::string& display, const std::string& layout,
                       const std::string& variant) {
  std::vector<std::string> args = {"setxkbmap", "-display", display, "-layout", layout};
  if (!variant.empty()) {
    args.push_back("-variant");
    args.push_back(variant);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace deskhelp::test
