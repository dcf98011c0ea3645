// The screen benchmark's X client: draws what the senders capture, stamps a
// frame counter on every update and flips a region on a button press, and
// prints when each change reached the X server, in the realtime clock the
// supporter page compares with.
//
//   screen_draw                           draws until stdin closes; commands on
//                                         stdin: "moving", "small", "still",
//                                         "hide", "show"
//   screen_draw --render MODE N FLIP OUT  writes the full screen of update N
//                                         (BGRX, 4 bytes a pixel) to OUT
//
// Everything on screen is a function of (mode, counter, flip), so the source
// of any decoded frame can be drawn again afterwards for a quality measure.
// Output lines: "ready W H", "paint N US" after update N reached the server,
// "press US FLIP" after a press was answered by a flipped region.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

enum class Mode { kMoving, kSmall, kStill };

bool ParseMode(const std::string& text, Mode* mode) {
  if (text == "moving")
    *mode = Mode::kMoving;
  else if (text == "small")
    *mode = Mode::kSmall;
  else if (text == "still")
    *mode = Mode::kStill;
  else
    return false;
  return true;
}

int64_t RealtimeUs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// The counter pattern: 12 columns x 3 rows of 16 px blocks at the top left.
// Rows 0 and 1 hold bits 0-11 and 12-23 of the counter (white = 1); row 2
// holds ~(low ^ high), so a picture that mixes two updates is seen as such.
constexpr int kBlock = 16, kColumns = 12, kRows = 3;
// The region a button press flips between two colours.
constexpr int kFlipWidth = 360, kFlipHeight = 240;
constexpr unsigned long kFlipColours[2] = {0x2060C0, 0xE0A020};
// The dragged window and the small moving object.
constexpr int kDialogWidth = 560, kDialogHeight = 380, kObject = 100;

struct Scene {
  Display* display;
  Window root;
  int width, height, depth;
  GC gc;
  // The counter's own GC: Xlib joins fill requests in a row on one GC into
  // one, and the server reports the damage of such a request as the box
  // around all its rectangles, here from the corner to the small object.
  GC pattern_gc;
  XFontStruct* font;
  Pixmap doc;     // a page of text, twice the screen's height, seamless when scrolled
  Pixmap dialog;  // the dragged window's content
};

// A page of text as an editor shows it: line numbers, paragraphs, headings
// and shaded code blocks, the same on every run (fixed seed).
void DrawDocument(const Scene& s) {
  static const char* const kWords[] = {
      "session", "the",    "screen",  "frame",    "encoder", "of",     "supporter", "and",
      "to",      "window", "capture", "network",  "a",       "packet", "grant",     "room",
      "is",      "host",   "video",   "when",     "offer",   "answer", "track",     "in",
      "latency", "with",   "cursor",  "keyboard", "for",     "memory", "thread",    "data"};
  Display* d = s.display;
  const int ascent = s.font ? s.font->ascent : 11;
  const int line = (s.font ? s.font->ascent + s.font->descent : 13) + 5;
  const int char_width = s.font ? s.font->max_bounds.width : 6;
  XSetForeground(d, s.gc, 0xFFFFFF);
  XFillRectangle(d, s.doc, s.gc, 0, 0, s.width, 2 * s.height);
  XSetForeground(d, s.gc, 0xECEFF4);
  XFillRectangle(d, s.doc, s.gc, 0, 0, 64, s.height);
  uint32_t seed = 4242;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  int code_lines = 0;
  for (int row = 0, y = 4; y + line <= s.height; ++row, y += line) {
    const std::string number = std::to_string(row + 1);
    XSetForeground(d, s.gc, 0x8090A0);
    XDrawString(d, s.doc, s.gc, 56 - char_width * static_cast<int>(number.size()), y + ascent,
                number.c_str(), static_cast<int>(number.size()));
    if (code_lines == 0 && next() % 9 == 0) code_lines = 3 + next() % 6;
    const bool heading = code_lines == 0 && next() % 13 == 0;
    if (code_lines > 0) {
      XSetForeground(d, s.gc, 0xF6F2DC);
      XFillRectangle(d, s.doc, s.gc, 72, y, s.width - 144, line);
      --code_lines;
    }
    if (next() % 7 == 0 && !heading) continue;
    std::string text(code_lines > 0 ? 4 * (next() % 4) : 0, ' ');
    const int columns = (s.width - 160) / char_width - static_cast<int>(next() % 60);
    while (static_cast<int>(text.size()) < columns) {
      text += kWords[next() % (sizeof(kWords) / sizeof(kWords[0]))];
      text += next() % 11 == 0 ? ". " : " ";
    }
    if (columns > 0) text.resize(columns);
    XSetForeground(d, s.gc, heading ? 0x1F5FAF : code_lines > 0 ? 0x7A3E9D : 0x24292E);
    XDrawString(d, s.doc, s.gc, 80, y + ascent, text.c_str(), static_cast<int>(text.size()));
    if (heading) XDrawString(d, s.doc, s.gc, 81, y + ascent, text.c_str(), text.size());
  }
  XCopyArea(d, s.doc, s.doc, s.gc, 0, 0, s.width, s.height, 0, s.height);
}

void DrawDialog(const Scene& s) {
  Display* d = s.display;
  const int ascent = s.font ? s.font->ascent : 11;
  XSetForeground(d, s.gc, 0xF2F2F2);
  XFillRectangle(d, s.dialog, s.gc, 0, 0, kDialogWidth, kDialogHeight);
  XSetForeground(d, s.gc, 0x3B4252);
  XFillRectangle(d, s.dialog, s.gc, 0, 0, kDialogWidth, 30);
  XSetForeground(d, s.gc, 0xFFFFFF);
  const char title[] = "Settings - Display";
  XDrawString(d, s.dialog, s.gc, 12, 6 + ascent, title, sizeof(title) - 1);
  XSetForeground(d, s.gc, 0x303030);
  for (int i = 0; i < 12; ++i) {
    const std::string text =
        "Option " + std::to_string(i + 1) + ": resolution, scale and refresh rate";
    XDrawString(d, s.dialog, s.gc, 24, 50 + i * 24 + ascent, text.c_str(), text.size());
  }
  XSetForeground(d, s.gc, 0x2E7D32);
  XFillRectangle(d, s.dialog, s.gc, kDialogWidth - 140, kDialogHeight - 52, 120, 36);
  XSetForeground(d, s.gc, 0x606060);
  XDrawRectangle(d, s.dialog, s.gc, 0, 0, kDialogWidth - 1, kDialogHeight - 1);
}

void DrawPattern(const Scene& s, Drawable to, uint32_t counter) {
  const uint32_t low = counter & 0xFFF, high = (counter >> 12) & 0xFFF;
  const uint32_t rows[kRows] = {low, high, ~(low ^ high) & 0xFFF};
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      XSetForeground(s.display, s.pattern_gc, (rows[r] >> c) & 1 ? 0xFFFFFF : 0x000000);
      XFillRectangle(s.display, to, s.pattern_gc, c * kBlock, r * kBlock, kBlock, kBlock);
    }
  }
}

void DrawFlip(const Scene& s, Drawable to, int flip) {
  XSetForeground(s.display, s.gc, kFlipColours[flip & 1]);
  XFillRectangle(s.display, to, s.gc, s.width - kFlipWidth - 40, s.height - kFlipHeight - 40,
                 kFlipWidth, kFlipHeight);
}

// Where the dragged window and the small object are at update n: smooth
// paths, up to about 8 px an update, clear of the pattern.
void DialogAt(const Scene& s, uint32_t n, int* x, int* y) {
  const double t = n / 60.0;
  const double fx = (s.width - kDialogWidth) / 2.0, fy = (s.height - kDialogHeight) / 2.0;
  *x = static_cast<int>(fx + 0.8 * fx * std::sin(0.9 * t));
  *y = static_cast<int>(fy + 0.8 * fy * std::sin(1.3 * t));
}
void ObjectAt(const Scene& s, uint32_t n, int* x, int* y) {
  const double t = n / 60.0;
  // Left of the flip region, below the pattern.
  const double left = 200, right = s.width - kFlipWidth - 80 - kObject;
  const double top = 100, bottom = s.height - 100 - kObject;
  *x = static_cast<int>(left + (right - left) * (0.5 + 0.5 * std::sin(1.1 * t)));
  *y = static_cast<int>(top + (bottom - top) * (0.5 + 0.5 * std::cos(0.7 * t)));
}
void DrawObject(const Scene& s, Drawable to, int x, int y) {
  XSetForeground(s.display, s.gc, 0xC0392B);
  XFillArc(s.display, to, s.gc, x, y, kObject, kObject, 0, 360 * 64);
  XSetForeground(s.display, s.gc, 0xFFFFFF);
  XFillRectangle(s.display, to, s.gc, x + 30, y + 45, 40, 10);
}

// The whole screen of update n into `to`.
void Render(const Scene& s, Drawable to, Mode mode, uint32_t n, int flip) {
  const int scroll = mode == Mode::kMoving ? static_cast<int>((n * 4ull) % s.height) : 0;
  XCopyArea(s.display, s.doc, to, s.gc, 0, scroll, s.width, s.height, 0, 0);
  int x, y;
  if (mode == Mode::kMoving) {
    DialogAt(s, n, &x, &y);
    XCopyArea(s.display, s.dialog, to, s.gc, 0, 0, kDialogWidth, kDialogHeight, x, y);
  } else if (mode == Mode::kSmall) {
    ObjectAt(s, n, &x, &y);
    DrawObject(s, to, x, y);
  }
  DrawFlip(s, to, flip);
  DrawPattern(s, to, n);
}

bool OpenScene(Scene* s) {
  s->display = XOpenDisplay(nullptr);
  if (!s->display) return false;
  const int screen = DefaultScreen(s->display);
  s->root = RootWindow(s->display, screen);
  s->width = DisplayWidth(s->display, screen);
  s->height = DisplayHeight(s->display, screen);
  s->depth = DefaultDepth(s->display, screen);
  s->font = nullptr;
  for (const char* name : {"9x15", "fixed"})
    if ((s->font = XLoadQueryFont(s->display, name))) break;
  s->doc = XCreatePixmap(s->display, s->root, s->width, 2 * s->height, s->depth);
  s->dialog = XCreatePixmap(s->display, s->root, kDialogWidth, kDialogHeight, s->depth);
  s->gc = XCreateGC(s->display, s->doc, 0, nullptr);
  s->pattern_gc = XCreateGC(s->display, s->doc, 0, nullptr);
  if (s->font) XSetFont(s->display, s->gc, s->font->fid);
  DrawDocument(*s);
  DrawDialog(*s);
  return true;
}

int RenderToFile(Mode mode, uint32_t n, int flip, const char* out) {
  Scene s;
  if (!OpenScene(&s)) return 1;
  Pixmap frame = XCreatePixmap(s.display, s.root, s.width, s.height, s.depth);
  Render(s, frame, mode, n, flip);
  XImage* image = XGetImage(s.display, frame, 0, 0, s.width, s.height, AllPlanes, ZPixmap);
  if (!image || image->bits_per_pixel != 32) return 1;
  FILE* f = std::fopen(out, "wb");
  if (!f) return 1;
  for (int y = 0; y < s.height; ++y)
    std::fwrite(image->data + y * image->bytes_per_line, 4, s.width, f);
  std::fclose(f);
  XDestroyImage(image);
  XCloseDisplay(s.display);
  return 0;
}

int Draw() {
  Scene s;
  if (!OpenScene(&s)) return 1;
  Display* d = s.display;
  // A window over the whole screen, above the others, that sees the
  // pointer's buttons: the host's own window stays below it.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = ButtonPressMask;
  attributes.background_pixmap = None;
  const Window window =
      XCreateWindow(d, s.root, 0, 0, s.width, s.height, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixmap, &attributes);
  XMapRaised(d, window);
  const Pixmap back = XCreatePixmap(d, s.root, s.width, s.height, s.depth);
  Mode mode = Mode::kMoving;
  uint32_t counter = 1;
  int flip = 0;
  Render(s, window, mode, counter, flip);
  XSync(d, False);
  std::printf("ready %d %d\n", s.width, s.height);
  std::fflush(stdout);

  int last_x = -1, last_y = -1;  // the small object's last place
  bool drawn_still = false;
  bool hidden = false;
  constexpr long kPeriodNs = 1000000000L / 60;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  std::string input;
  for (;;) {
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char buffer[256];
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) return 0;
      input.append(buffer, n);
      for (size_t end; (end = input.find('\n')) != std::string::npos;) {
        Mode next_mode;
        const std::string command = input.substr(0, end);
        if (command == "hide") {
          // Uncovers the host's own window while its user answers a request.
          XUnmapWindow(d, window);
          XSync(d, False);
          hidden = true;
        } else if (command == "show") {
          XMapRaised(d, window);
          hidden = false;
          Render(s, window, mode, ++counter, flip);
          XSync(d, False);
          std::printf("paint %u %lld\n", counter, static_cast<long long>(RealtimeUs()));
          last_x = -1;
          drawn_still = mode == Mode::kStill;
        } else if (ParseMode(command, &next_mode)) {
          mode = next_mode;
          // The first update of a mode draws the whole screen.
          ++counter;
          Render(s, window, mode, counter, flip);
          XSync(d, False);
          std::printf("paint %u %lld\n", counter, static_cast<long long>(RealtimeUs()));
          drawn_still = mode == Mode::kStill;
          last_x = -1;
        }
        input.erase(0, end + 1);
      }
    }
    bool pressed = false;
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == ButtonPress) pressed = true;
    }
    if (pressed) {
      flip ^= 1;
      DrawFlip(s, window, flip);
      XSync(d, False);
      std::printf("press %lld %d\n", static_cast<long long>(RealtimeUs()), flip);
    }
    if (hidden) {
      // Nothing to draw on.
    } else if (mode == Mode::kMoving) {
      ++counter;
      Render(s, back, mode, counter, flip);
      XCopyArea(d, back, window, s.gc, 0, 0, s.width, s.height, 0, 0);
    } else if (mode == Mode::kSmall) {
      ++counter;
      if (last_x >= 0)  // give the old place back to the page
        XCopyArea(d, s.doc, window, s.gc, last_x, last_y, kObject, kObject, last_x, last_y);
      ObjectAt(s, counter, &last_x, &last_y);
      DrawObject(s, window, last_x, last_y);
      DrawPattern(s, window, counter);
    } else if (!drawn_still) {
      Render(s, window, mode, counter, flip);
      drawn_still = true;
    }
    if (mode != Mode::kStill && !hidden) {
      XRaiseWindow(d, window);
      XSync(d, False);
      std::printf("paint %u %lld\n", counter, static_cast<long long>(RealtimeUs()));
      std::fflush(stdout);
    } else {
      XFlush(d);
      std::fflush(stdout);
    }
    next.tv_nsec += kPeriodNs;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec + 1) next = now;  // fell far behind: no catching up
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--render") == 0) {
    Mode mode;
    if (!ParseMode(argv[2], &mode)) return 2;
    return RenderToFile(mode, static_cast<uint32_t>(std::stoul(argv[3])), std::atoi(argv[4]),
                        argv[5]);
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: screen_draw [--render moving|small|still N FLIP OUT]\n");
    return 2;
  }
  return Draw();
}
