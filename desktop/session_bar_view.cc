/*
 * Turns a session state into the bar's picture: a sentence with the supporter's cleaned name, a
 * hint line under it and a button at the right. Layout does the measuring and keeps the state, the
 * bar's size and the button's rectangle; InButton and Draw only read these, so Layout has to run
 * first, and again for each new state. The Pango layouts are made once and reused, so a setting
 * from one Layout call is still there in the next.
 */
#include "desktop/session_bar_view.h"

#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>

namespace deskhelp::desktop {
namespace {

constexpr size_t kMaxNameCharacters = 64;

constexpr int kPad = 12;
constexpr int kGap = 12;
constexpr int kDot = 10;
constexpr int kButtonPadX = 14;
constexpr int kButtonHeight = 30;
constexpr int kMaxWidth = 760;

bool Removed(gunichar c) { return g_unichar_type(c) == G_UNICODE_FORMAT; }
bool Blank(gunichar c) {
  GUnicodeType type = g_unichar_type(c);
  return type == G_UNICODE_CONTROL || type == G_UNICODE_LINE_SEPARATOR ||
         type == G_UNICODE_PARAGRAPH_SEPARATOR || g_unichar_isspace(c);
}

// For text that goes into Pango markup: a raw "<" or "&" in a name would be read as markup. GLib
// allocates the result, hence the copy and the free.
std::string Escaped(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

// The sentence after the name.
std::string Predicate(const SessionBarState& state) {
  if (!state.connected) return " may connect now";
  return state.control ? " controls your mouse and keyboard"
                       : " sees your screen; mouse and keyboard are yours";
}

}  // namespace

std::string CleanSupporterName(const std::string& name) {
  // Made valid first, because the stepping below relies on well-formed UTF-8.
  gchar* valid = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
  std::string out;
  size_t characters = 0;
  bool blank_pending = false;
  for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (Removed(c)) continue;
    if (Blank(c)) {
      // A blank is only noted here and written when another character follows, which folds runs
      // and trims both ends: "  Sam   Lee " gives "Sam Lee".
      blank_pending = !out.empty();
      continue;
    }
    // A pending blank counts too. After 63 characters and a blank the next one no longer fits, so
    // the "…" follows the 63rd directly.
    if (characters + (blank_pending ? 1 : 0) >= kMaxNameCharacters) {
      out += "\u2026";
      break;
    }
    if (blank_pending) {
      out += ' ';
      ++characters;
      blank_pending = false;
    }
    // g_unichar_to_utf8 writes up to six bytes and no terminator, so the append goes by the
    // returned length.
    char bytes[6];
    out.append(bytes, static_cast<size_t>(g_unichar_to_utf8(c, bytes)));
    ++characters;
  }
  g_free(valid);
  return out.empty() ? "A supporter" : out;
}

std::string SessionBarText(const SessionBarState& state) {
  return CleanSupporterName(state.supporter) + Predicate(state);
}

SessionBarView::SessionBarView() {
  // A font map of its own: Pango's default one belongs to the thread that
  // made it.
  font_map_ = pango_cairo_font_map_new();
  pango_ = pango_font_map_create_context(font_map_);
  // The sentence is English: left to right whatever the name holds.
  pango_context_set_base_dir(pango_, PANGO_DIRECTION_LTR);
  auto make = [this](const char* font) {
    PangoLayout* layout = pango_layout_new(pango_);
    // With auto direction on, the first strongly directional character of the text would override
    // the context's base direction.
    pango_layout_set_auto_dir(layout, FALSE);
    PangoFontDescription* description = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, description);
    pango_font_description_free(description);
    return layout;
  };
  line_ = make("Sans 10.5");
  hint_ = make("Sans 8.5");
  label_ = make("Sans Bold 10");
  pango_layout_set_text(label_, "End session", -1);
}

SessionBarView::~SessionBarView() {
  g_object_unref(line_);
  g_object_unref(hint_);
  g_object_unref(label_);
  g_object_unref(pango_);
  g_object_unref(font_map_);
}

void SessionBarView::Layout(const SessionBarState& state, bool shortcut, int max_width) {
  state_ = state;
  std::string hint = shortcut
                         ? std::string("Press ") + kEndSessionShortcut + " to end it at any time"
                         : std::string("End session ends it at any time");
  pango_layout_set_text(hint_, hint.c_str(), -1);
  std::string name = CleanSupporterName(state.supporter);
  // The name isolated: nothing in it reorders the words around it.
  std::string markup = "<b>\u2068" + Escaped(name) + "\u2069</b>" + Escaped(Predicate(state));
  // Undoes the cut of an earlier call. Otherwise the sizes below would be those of the shortened
  // text, and the bar could not grow again.
  for (PangoLayout* layout : {line_, hint_}) {
    pango_layout_set_width(layout, -1);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
  }
  pango_layout_set_markup(line_, markup.c_str(), -1);
  int line_w = 0, line_h = 0, hint_w = 0, hint_h = 0, label_w = 0, label_h = 0;
  pango_layout_get_pixel_size(line_, &line_w, &line_h);
  pango_layout_get_pixel_size(hint_, &hint_w, &hint_h);
  pango_layout_get_pixel_size(label_, &label_w, &label_h);
  button_w_ = label_w + 2 * kButtonPadX;
  // The floor of 200 wins over a smaller max_width: 100 gives 200, 1904 gives 760.
  int max_w = std::min(kMaxWidth, std::max(200, max_width));
  // All but the text, from left to right. A label 90 wide makes the button 118 and this 176, which
  // leaves at most 584 of 760 for the text.
  int fixed = kPad + kDot + kGap + kGap + button_w_ + kPad;
  int text_w = std::max(line_w, hint_w);
  if (fixed + text_w > max_w) {
    text_w = max_w - fixed;
    for (PangoLayout* layout : {line_, hint_}) {
      // Pango takes the width in its own units, PANGO_SCALE to a pixel.
      pango_layout_set_width(layout, text_w * PANGO_SCALE);
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
    pango_layout_get_pixel_size(line_, &line_w, &line_h);
    pango_layout_get_pixel_size(hint_, &hint_w, &hint_h);
  }
  width_ = fixed + text_w;
  // 2 between the two lines, as in Draw, and 8 above and below.
  height_ = std::max(kButtonHeight, line_h + hint_h + 2) + 2 * 8;
  button_x_ = width_ - kPad - button_w_;
  button_y_ = (height_ - kButtonHeight) / 2;
}

// The right and bottom edges are outside. Before the first Layout the button's width is 0, so no
// point is inside.
bool SessionBarView::InButton(int x, int y) const {
  return x >= button_x_ && x < button_x_ + button_w_ && y >= button_y_ &&
         y < button_y_ + kButtonHeight;
}

void SessionBarView::Draw(cairo_t* cr, bool hover, bool pressed) const {
  // Everything is drawn into a group and reaches the target in the single paint at the end, so no
  // half-drawn bar shows there.
  cairo_push_group(cr);
  cairo_set_source_rgb(cr, 0x1f / 255.0, 0x29 / 255.0, 0x33 / 255.0);
  cairo_paint(cr);
  // A coloured edge, and a dot: red while the supporter has control.
  if (state_.connected && state_.control)
    cairo_set_source_rgb(cr, 0.90, 0.22, 0.21);
  else
    cairo_set_source_rgb(cr, 0.98, 0.66, 0.15);
  cairo_rectangle(cr, 0, 0, 4, height_);
  cairo_fill(cr);
  cairo_arc(cr, kPad + kDot / 2.0, height_ / 2.0, kDot / 2.0, 0, 2 * G_PI);
  cairo_fill(cr);

  int line_w = 0, line_h = 0, hint_w = 0, hint_h = 0;
  pango_layout_get_pixel_size(line_, &line_w, &line_h);
  pango_layout_get_pixel_size(hint_, &hint_w, &hint_h);
  int text_x = kPad + kDot + kGap;
  int text_y = (height_ - line_h - hint_h - 2) / 2;
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, text_x, text_y);
  pango_cairo_show_layout(cr, line_);
  cairo_set_source_rgb(cr, 0.75, 0.79, 0.84);
  cairo_move_to(cr, text_x, text_y + line_h + 2);
  pango_cairo_show_layout(cr, hint_);

  // The button.
  double r = 5, bx = button_x_, by = button_y_, bw = button_w_, bh = kButtonHeight;
  // Without a new sub-path the first arc would be joined by a line to the current point the text
  // left behind. The arcs run clockwise from the top right corner, and cairo adds the straight
  // sides between them.
  cairo_new_sub_path(cr);
  cairo_arc(cr, bx + bw - r, by + r, r, -G_PI / 2, 0);
  cairo_arc(cr, bx + bw - r, by + bh - r, r, 0, G_PI / 2);
  cairo_arc(cr, bx + r, by + bh - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, bx + r, by + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  // Pressed is tested first, since the pointer is usually over the button then too.
  if (pressed)
    cairo_set_source_rgb(cr, 0.62, 0.10, 0.10);
  else if (hover)
    cairo_set_source_rgb(cr, 0.84, 0.18, 0.18);
  else
    cairo_set_source_rgb(cr, 0.76, 0.16, 0.16);
  cairo_fill(cr);
  int label_w = 0, label_h = 0;
  pango_layout_get_pixel_size(label_, &label_w, &label_h);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, bx + (bw - label_w) / 2.0, by + (bh - label_h) / 2.0);
  pango_cairo_show_layout(cr, label_);

  cairo_pop_group_to_source(cr);
  cairo_paint(cr);
}

}  // namespace deskhelp::desktop
