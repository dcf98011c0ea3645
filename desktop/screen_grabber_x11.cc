// Screen grabber for X11: MIT-SHM grabs of the root window, with XDamage
// telling what changed since the previous grab. A full 1080p grab through
// shared memory costs well under a millisecond; XGetImage would cost
// 50 ms or more, so it is never used.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "desktop/screen_grabber.h"
#include "desktop/screen_size.h"
#include "desktop/x11_display.h"

namespace deskhelp::desktop {
namespace {

// Frames handed out at once; a receiver holding more than this many frames
// makes the next grabs fail temporarily instead of growing memory.
constexpr size_t kMaxImages = 4;
// A grab reads whole-width bands of the rows that changed: one request each,
// straight into the image (same stride). Nearby bands are read as one, and a
// grab of many bands reads them all at once; a request costs about as much
// as copying a few dozen rows.
constexpr int kJoinRows = 32;
constexpr size_t kMaxBands = 8;

// One shared-memory image. The server side (XShmDetach) is undone by the
// grabber on its own thread; the memory itself stays mapped until the last
// frame over it has gone, even if that is after the grabber.
class ShmImage {
 public:
  ~ShmImage() {
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
  }

  static std::shared_ptr<ShmImage> Create(Display* display, Visual* visual, int depth, Size size,
                                          std::string* error) {
    auto shm = std::shared_ptr<ShmImage>(new ShmImage());
    shm->size_ = size;
    shm->stale_rows_.assign(size.height, 1);
    shm->image_ = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &shm->info_, size.width,
                                  size.height);
    if (!shm->image_) {
      *error = "XShmCreateImage failed";
      return nullptr;
    }
    const size_t bytes = static_cast<size_t>(shm->image_->bytes_per_line) * size.height;
    shm->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm->info_.shmid < 0) {
      *error = "shmget failed";
      return nullptr;
    }
    shm->info_.shmaddr = static_cast<char*>(shmat(shm->info_.shmid, nullptr, 0));
    if (shm->info_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm->info_.shmid, IPC_RMID, nullptr);
      *error = "shmat failed";
      return nullptr;
    }
    shm->image_->data = shm->info_.shmaddr;
    shm->info_.readOnly = False;
    {
      XErrorTrap trap(display);
      const Bool attached = XShmAttach(display, &shm->info_);
      XSync(display, False);
      shm->attached_ = attached && trap.error_code() == 0;
    }
    // Marked for removal now, so that the segment goes with the process
    // whatever happens; the server and we keep our attachments until detach.
    shmctl(shm->info_.shmid, IPC_RMID, nullptr);
    if (!shm->attached_) {
      *error = "the X server cannot attach shared memory (remote display?)";
      return nullptr;
    }
    return shm;
  }

  void Detach(Display* display) {
    if (attached_) XShmDetach(display, &info_);
    attached_ = false;
  }

  XImage* image() const { return image_; }
  Size size() const { return size_; }

  // Rows whose pixels in this image may differ from the screen's: all of
  // them at first, then those the damage reported since this image was
  // last grabbed. A grab needs to read only these.
  void MarkStale(int top, int bottom) {
    top = std::max(top, 0);
    bottom = std::min(bottom, size_.height);
    if (top < bottom) std::fill(stale_rows_.begin() + top, stale_rows_.begin() + bottom, 1);
  }
  void MarkAllStale() { std::fill(stale_rows_.begin(), stale_rows_.end(), 1); }
  void MarkFresh() { std::fill(stale_rows_.begin(), stale_rows_.end(), 0); }
  // The stale rows as few [top, bottom) bands: runs closer than `join` rows
  // become one, and more than `max_bands` become one band over them all.
  std::vector<std::pair<int, int>> StaleBands(int join, size_t max_bands) const {
    std::vector<std::pair<int, int>> bands;
    for (int y = 0; y < size_.height;) {
      if (!stale_rows_[y]) {
        ++y;
        continue;
      }
      int end = y;
      while (end < size_.height && stale_rows_[end]) ++end;
      if (!bands.empty() && y - bands.back().second < join) {
        bands.back().second = end;
      } else {
        bands.emplace_back(y, end);
      }
      y = end;
    }
    if (bands.size() > max_bands) bands = {{bands.front().first, bands.back().second}};
    return bands;
  }

 private:
  ShmImage() = default;

  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  Size size_;
  bool attached_ = false;
  std::vector<uint8_t> stale_rows_;
};

class ScreenGrabberX11 : public ScreenGrabber {
 public:
  explicit ScreenGrabberX11(std::unique_ptr<XDisplay> display) : display_(std::move(display)) {}
  ~ScreenGrabberX11() override;

  bool Init(const CaptureOptions& options, std::string* error);

  bool GetSourceList(SourceList* sources) override;
  bool SelectSource(SourceId id) override;
  void Start(Callback* callback) override;
  void CaptureFrame() override;
  bool WaitForChange(int64_t deadline_ns) override;
  bool GetFrameSize(int* width, int* height) override;

 private:
  Display* dpy() const { return display_->get(); }
  void HandleEvents();
  void ReleaseImages();
  std::shared_ptr<ShmImage> FreeImage(std::string* error);
  // Brings `image` up to the screen: marks `damage` stale in every image,
  // then reads the stale rows of this one. False if the server refused.
  bool Grab(ShmImage& image, const Region& damage);
  // Takes what changed since the last call from the server, in the
  // coordinates of the grabbed area.
  void FetchDamage(Region* region);
  // The primary screen's rectangle within the root window, or the whole root
  // window when there is none: what the pointer and the resolution report
  // refer to as well.
  Rect WantedArea();

  std::unique_ptr<XDisplay> display_;
  std::unique_ptr<PrimaryScreen> primary_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Size root_size_;
  Rect area_;  // grabbed, in root-window coordinates
  Size size_;  // of area_
  Callback* callback_ = nullptr;

  bool use_damage_ = false;
  int damage_event_base_ = 0;
  Damage damage_ = 0;
  XserverRegion damage_region_ = 0;
  // Set by the server's notification that damage went from empty to
  // non-empty; while clear there is nothing to fetch, which spares a round
  // trip per pass on a still screen.
  bool damage_pending_ = true;
  // Set when the next frame must be reported as wholly changed: the first
  // grab, after a size change, and after a failed grab (whose damage was
  // already taken from the server).
  bool full_refresh_ = true;

  std::vector<std::shared_ptr<ShmImage>> images_;
  // The image of the latest successful grab. While XDamage reports no change
  // it still shows the screen, so it is handed out again without asking the
  // server for the same pixels.
  std::shared_ptr<ShmImage> latest_;
};

ScreenGrabberX11::~ScreenGrabberX11() {
  if (!display_->lost()) {
    ReleaseImages();
    if (damage_region_) XFixesDestroyRegion(dpy(), damage_region_);
    if (damage_) XDamageDestroy(dpy(), damage_);
    XSync(dpy(), False);
  }
}

bool ScreenGrabberX11::Init(const CaptureOptions& options, std::string* error) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(dpy(), &major, &minor, &pixmaps)) {
    *error = "X display " + display_->name() + " has no MIT-SHM extension";
    return false;
  }
  root_ = DefaultRootWindow(dpy());
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(dpy(), root_, &attributes)) {
    *error = "cannot read the root window of " + display_->name();
    return false;
  }
  visual_ = attributes.visual;
  depth_ = attributes.depth;
  root_size_ = {attributes.width, attributes.height};
  primary_ = PrimaryScreen::Create(display_->name(), error);
  if (!primary_) return false;
  area_ = WantedArea();
  size_ = {area_.width(), area_.height()};
  if (visual_->c_class != TrueColor || (depth_ != 24 && depth_ != 32) ||
      visual_->red_mask != 0xff0000 || visual_->green_mask != 0xff00 ||
      visual_->blue_mask != 0xff || ImageByteOrder(dpy()) != LSBFirst) {
    *error = "X display " + display_->name() + " has an unsupported pixel format (depth " +
             std::to_string(depth_) + ")";
    return false;
  }
  // Root ConfigureNotify tells of size changes.
  XSelectInput(dpy(), root_, StructureNotifyMask);

  // A first image, so that a display where shared memory cannot work is
  // refused here and not on every grab.
  auto image = ShmImage::Create(dpy(), visual_, depth_, size_, error);
  if (!image) {
    *error += " on " + display_->name();
    return false;
  }
  if (image->image()->bits_per_pixel != 32) {
    image->Detach(dpy());
    *error = "X display " + display_->name() + " does not use 32-bit pixels";
    return false;
  }
  images_.push_back(std::move(image));

  if (options.detect_updated_region) {
    int damage_error_base = 0, fixes_event_base = 0, fixes_error_base = 0;
    int fixes_major = 0, fixes_minor = 0;
    if (XDamageQueryExtension(dpy(), &damage_event_base_, &damage_error_base) &&
        XFixesQueryExtension(dpy(), &fixes_event_base, &fixes_error_base) &&
        XFixesQueryVersion(dpy(), &fixes_major, &fixes_minor) && fixes_major >= 2) {
      damage_ = XDamageCreate(dpy(), root_, XDamageReportNonEmpty);
      damage_region_ = XFixesCreateRegion(dpy(), nullptr, 0);
      use_damage_ = true;
    } else {
      DH_LOG(WARNING) << "X display " << display_->name()
                      << " has no XDamage; every frame counts as changed";
    }
  }
  XSync(dpy(), False);
  return true;
}

bool ScreenGrabberX11::GetSourceList(SourceList* sources) {
  sources->clear();
  sources->push_back({0, "Screen " + display_->name()});
  return true;
}

bool ScreenGrabberX11::SelectSource(SourceId id) { return id == 0; }

void ScreenGrabberX11::Start(Callback* callback) { callback_ = callback; }

void ScreenGrabberX11::ReleaseImages() {
  for (auto& image : images_) image->Detach(dpy());
  images_.clear();
  latest_.reset();
}

bool ScreenGrabberX11::GetFrameSize(int* width, int* height) {
  const Rect area = WantedArea();
  if (area.IsEmpty()) return false;
  *width = area.width();
  *height = area.height();
  return true;
}

Rect ScreenGrabberX11::WantedArea() {
  const Rect root = Rect::MakeSize(root_size_);
  const Rect primary = primary_->GetRect().Intersect(root);
  return primary.IsEmpty() ? root : primary;
}

void ScreenGrabberX11::HandleEvents() {
  while (XPending(dpy()) > 0) {
    XEvent event;
    XNextEvent(dpy(), &event);
    if (event.type == ConfigureNotify && event.xconfigure.window == root_)
      root_size_ = {event.xconfigure.width, event.xconfigure.height};
    if (use_damage_ && event.type == damage_event_base_ + XDamageNotify) damage_pending_ = true;
  }
  const Rect area = WantedArea();
  if (area != area_) {
    DH_LOG(INFO) << "Screen area changed to " << area.width() << "x" << area.height() << " at "
                 << area.left << "," << area.top;
    area_ = area;
    size_ = {area.width(), area.height()};
    ReleaseImages();
    full_refresh_ = true;
  }
}

std::shared_ptr<ShmImage> ScreenGrabberX11::FreeImage(std::string* error) {
  for (auto& image : images_) {
    // Only the grabber holds it: no frame uses its pixels any more.
    if (image.use_count() == (image == latest_ ? 2 : 1)) return image;
  }
  if (images_.size() >= kMaxImages) {
    *error = "every image is still held by a frame";
    return nullptr;
  }
  auto image = ShmImage::Create(dpy(), visual_, depth_, size_, error);
  if (image) images_.push_back(image);
  return image;
}

bool ScreenGrabberX11::Grab(ShmImage& image, const Region& damage) {
  for (auto& each : images_) {
    if (full_refresh_ || !use_damage_) {
      each->MarkAllStale();
    } else {
      for (const Rect& rect : damage.rects()) each->MarkStale(rect.top, rect.bottom);
    }
  }
  XImage* full = image.image();
  XErrorTrap trap(dpy());
  bool grabbed = true;
  for (const auto& [top, bottom] : image.StaleBands(kJoinRows, kMaxBands)) {
    // The band's rows are contiguous in the image: a header over them, with
    // the image's segment, has the server write them in place.
    XImage band = *full;
    band.height = bottom - top;
    band.data = full->data + static_cast<ptrdiff_t>(top) * full->bytes_per_line;
    grabbed = grabbed && XShmGetImage(dpy(), root_, &band, area_.left, area_.top + top, AllPlanes);
  }
  grabbed = grabbed && trap.error_code() == 0;
  if (grabbed) image.MarkFresh();  // else the caller makes the next grab whole
  return grabbed;
}

void ScreenGrabberX11::FetchDamage(Region* region) {
  XDamageSubtract(dpy(), damage_, None, damage_region_);
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(dpy(), damage_region_, &count);
  for (int i = 0; i < count; ++i) {
    const Rect changed =
        Rect::MakeXYWH(rects[i].x, rects[i].y, rects[i].width, rects[i].height).Intersect(area_);
    if (changed.IsEmpty()) continue;
    region->AddRect(Rect::MakeXYWH(changed.left - area_.left, changed.top - area_.top,
                                   changed.width(), changed.height()));
  }
  if (rects) XFree(rects);
}

bool ScreenGrabberX11::WaitForChange(int64_t deadline_ns) {
  if (!use_damage_) return ScreenGrabber::WaitForChange(deadline_ns);
  for (;;) {
    if (display_->lost()) return false;
    HandleEvents();
    if (damage_pending_ || full_refresh_) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = deadline_ns - (now.tv_sec * 1'000'000'000LL + now.tv_nsec);
    if (left <= 0) return false;
    // XDamage's event comes over the display connection: wait for it to
    // become readable, and read it with the next HandleEvents.
    pollfd fd{ConnectionNumber(dpy()), POLLIN, 0};
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000),
                           static_cast<long>(left % 1'000'000'000)};
    if (ppoll(&fd, 1, &timeout, nullptr) > 0 && (fd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      // A closed connection: the next HandleEvents makes Xlib notice.
      HandleEvents();
      return false;
    }
  }
}

void ScreenGrabberX11::CaptureFrame() {
  if (!callback_) return;
  if (display_->lost()) {
    callback_->OnCaptureResult(Result::ERROR_PERMANENT, nullptr);
    return;
  }
  HandleEvents();

  // Damage is taken before the grab: a change made between the two shows in
  // this frame and is reported again with the next one, never lost.
  Region damage;
  if (use_damage_ && damage_pending_) {
    damage_pending_ = false;
    FetchDamage(&damage);
  }

  std::string error;
  std::shared_ptr<ShmImage> image;
  bool grabbed = false;
  if (use_damage_ && damage.IsEmpty() && !full_refresh_ && latest_) {
    image = latest_;
    grabbed = true;
  } else {
    image = FreeImage(&error);
  }
  if (image && !grabbed) grabbed = Grab(*image, damage);
  if (!grabbed) {
    // Typically the screen shrank after the events were read; the next pass
    // sees the new size.
    full_refresh_ = true;
    latest_.reset();
    callback_->OnCaptureResult(display_->lost() ? Result::ERROR_PERMANENT : Result::ERROR_TEMPORARY,
                               nullptr);
    return;
  }

  latest_ = image;
  XImage* x_image = image->image();
  auto frame = std::make_unique<Frame>(image->size(), x_image->bytes_per_line,
                                       reinterpret_cast<uint8_t*>(x_image->data),
                                       std::shared_ptr<void>(image));
  if (full_refresh_ || !use_damage_) {
    frame->mutable_updated_region()->AddRect(Rect::MakeSize(image->size()));
    full_refresh_ = false;
  } else {
    *frame->mutable_updated_region() = std::move(damage);
  }
  image.reset();
  callback_->OnCaptureResult(Result::SUCCESS, std::move(frame));
}

}  // namespace

std::unique_ptr<ScreenGrabber> ScreenGrabber::Create(const CaptureOptions& options,
                                                     std::string* error) {
  std::string reason;
  auto display = XDisplay::Open(options.display_name, &reason);
  std::unique_ptr<ScreenGrabberX11> grabber;
  if (display) {
    grabber = std::make_unique<ScreenGrabberX11>(std::move(display));
    if (!grabber->Init(options, &reason)) grabber.reset();
  }
  if (!grabber && error) *error = reason;
  return grabber;
}

}  // namespace deskhelp::desktop
