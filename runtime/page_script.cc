/*
 * Builds the script that watches a page's title, drag areas and mouse, and turns the JSON it sends
 * back into typed reports. In the script, DOM changes within 20 ms are gathered into one check,
 * which sends the title or the region list only if it differs from the last one sent. Context menu
 * suppression is set up before the script returns in frames other than the top one, so it works in
 * iframes too, while reports come from the top frame alone. On the way back, the parser sets a
 * report's kind only after its values have passed their checks.
 */
#include "runtime/page_script.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <optional>

#include "runtime/script_text.h"

namespace deskhelp::runtime {
namespace {

// Reports, as JSON through the binding:
//   {"title": text}                      when document.title changes (main frame)
//   {"regions": [[x, y, w, h, drag]]}    when the app-region areas change
//   {"drag": "start"|"move"|"end", ...}  a left-button drag begun in a drag area
// Title and regions are watched with a MutationObserver: Chromium sends no
// protocol event for a title change.
constexpr char kScript[] = R"JS((() => {
  const send = (message) => { try { BINDING(JSON.stringify(message)); } catch (e) {} };
  if (SUPPRESS) window.addEventListener('contextmenu', (e) => e.preventDefault(), true);
  if (window !== window.top) return;
  const regionOf = (el) => {
    const style = getComputedStyle(el);
    return style.getPropertyValue('app-region') || style.getPropertyValue('-webkit-app-region');
  };
  let title = null;
  let regions = '[]';
  const check = () => {
    if (document.title !== title) {
      title = document.title;
      send({title});
    }
    const list = [];
    for (const el of document.querySelectorAll('*')) {
      const region = regionOf(el);
      if (region !== 'drag' && region !== 'no-drag') continue;
      const b = el.getBoundingClientRect();
      if (b.width > 0 && b.height > 0)
        list.push([Math.round(b.left), Math.round(b.top), Math.round(b.width),
                   Math.round(b.height), region === 'drag' ? 1 : 0]);
    }
    const text = JSON.stringify(list);
    if (text !== regions) {
      regions = text;
      send({regions: list});
    }
  };
  let timer = 0;
  const schedule = () => { if (!timer) timer = setTimeout(() => { timer = 0; check(); }, 20); };
  new MutationObserver(schedule).observe(document, {
    subtree: true, childList: true, characterData: true, attributes: true});
  document.addEventListener('DOMContentLoaded', schedule);
  window.addEventListener('load', schedule);
  window.addEventListener('resize', schedule);
  schedule();
  let dragging = false;
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    for (let el = e.target; el && el.nodeType === 1; el = el.parentElement) {
      const region = regionOf(el);
      if (region === 'no-drag') return;
      if (region === 'drag') {
        dragging = true;
        send({drag: 'start', x: e.screenX, y: e.screenY, cx: e.clientX, cy: e.clientY});
        return;
      }
    }
  }, true);
  window.addEventListener('mousemove', (e) => {
    if (dragging) send({drag: 'move', x: e.screenX, y: e.screenY});
  }, true);
  window.addEventListener('mouseup', () => {
    if (dragging) { dragging = false; send({drag: 'end'}); }
  }, true);
})();
)JS";

// An integer in [low, high], or nothing (wrong type, fraction, out of range).
std::optional<int> IntIn(const Json::Value& value, int low, int high) {
  // isInt() goes by value: 3.0 passes, while 3.5, 3000000000, true and null do not. An absent
  // member reads as null, so it is refused here too.
  if (!value.isInt()) return std::nullopt;  // asInt() would throw or truncate
  int n = value.asInt();
  if (n < low || n > high) return std::nullopt;
  return n;
}

// The range is symmetric: -32767 passes and -32768 does not. Negative values are normal, for
// example for an area scrolled off to the left.
std::optional<int> Coordinate(const Json::Value& value) {
  return IntIn(value, -kMaxPageCoordinate, kMaxPageCoordinate);
}

std::optional<DraggableRegion> ReadRegion(const Json::Value& r) {
  // The order is x, y, width, height, drag. [10, 0, 200, 30, 1] becomes bounds {10, 0, 200, 30}
  // with draggable true; a flag of 2, or a sixth element, discards the region.
  if (!r.isArray() || r.size() != 5) return std::nullopt;
  auto x = Coordinate(r[0]), y = Coordinate(r[1]);
  auto width = IntIn(r[2], 0, kMaxPageExtent), height = IntIn(r[3], 0, kMaxPageExtent);
  auto drag = IntIn(r[4], 0, 1);
  if (!x || !y || !width || !height || !drag) return std::nullopt;
  DraggableRegion region;
  region.bounds = {*x, *y, *width, *height};
  region.draggable = *drag == 1;
  return region;
}

}  // namespace

// Callers must look at `kind` before any other field, since a report that ends as kNone may be
// partly filled. If a message has several of the known members, title wins over regions, and
// regions over drag.
PageReport ReadPageReport(const std::string& payload) {
  PageReport report;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value message;
  if (!reader->parse(payload.data(), payload.data() + payload.size(), &message, nullptr) ||
      !message.isObject())
    return report;
  if (message.isMember("title")) {
    if (!message["title"].isString()) return report;
    report.title = message["title"].asString();
    report.kind = PageReport::Kind::kTitle;
  } else if (message.isMember("regions")) {
    const Json::Value& list = message["regions"];
    if (!list.isArray()) return report;
    // An empty list is still a valid kRegions report: the script sends one when the last area
    // disappears, so it must be able to clear earlier regions.
    for (const auto& r : list)
      if (auto region = ReadRegion(r)) report.regions.push_back(*region);
    report.kind = PageReport::Kind::kRegions;
  } else if (message.isMember("drag")) {
    const Json::Value& phase = message["drag"];
    if (!phase.isString()) return report;
    // Handled before the coordinates are read, because the script sends none with "end".
    if (phase.asString() == "end") {
      report.kind = PageReport::Kind::kDragEnd;
      return report;
    }
    auto x = Coordinate(message["x"]), y = Coordinate(message["y"]);
    if (!x || !y) return report;
    report.screen_x = *x;
    report.screen_y = *y;
    // Any other phase falls through with kind still kNone, although the screen position is already
    // set.
    if (phase.asString() == "move") {
      report.kind = PageReport::Kind::kDragMove;
    } else if (phase.asString() == "start") {
      // Only "start" carries the position inside the page as well; if either value is bad, the
      // whole report stays kNone.
      auto cx = Coordinate(message["cx"]), cy = Coordinate(message["cy"]);
      if (!cx || !cy) return report;
      report.client_x = *cx;
      report.client_y = *cy;
      report.kind = PageReport::Kind::kDragStart;
    }
  }
  return report;
}

std::string BuildPageScript(const std::string& binding, bool suppress_context_menu) {
  // The replacements are plain text. `binding` lands unquoted in a call, so it must be usable as a
  // JavaScript function name, and it must not contain "SUPPRESS", which the second replacement
  // would change. The flag becomes a literal, as in `if (false)`.
  std::string script = kScript;
  ReplaceAll(script, "BINDING", binding);
  ReplaceAll(script, "SUPPRESS", suppress_context_menu ? "true" : "false");
  return script;
}

}  // namespace deskhelp::runtime
