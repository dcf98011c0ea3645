#include "runtime/page_script.h"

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

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string BuildPageScript(const std::string& binding, bool suppress_context_menu) {
  std::string script = kScript;
  ReplaceAll(script, "BINDING", binding);
  ReplaceAll(script, "SUPPRESS", suppress_context_menu ? "true" : "false");
  return script;
}

}  // namespace deskhelp::runtime
