'use strict';
// The console driven by real X input: the supporter's browser runs full
// screen on an Xvfb of the supporter's own at 2 device pixels per CSS
// pixel, and xdotool turns its wheel, moves and presses its mouse and
// presses its keys there; the real host, on its own Xvfb, injects what the
// console sends, and xev there counts what arrives. In Chromium and in
// Firefox ESR: wheel notches one for one, every host pixel under the
// pointer in the fitted view, a drag released above the picture, F13 to
// F24, the person turning control off and on again, and the server going
// away during the session.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const xw = require('./x_world');
const sw = require('./session_world');

// The supporter's screen, at 2 device pixels a CSS pixel: the fitted picture
// of the host's 1280x800 comes out at about 0.6 CSS pixels a host pixel,
// over one device pixel.
const SUPPORTER_SCREEN = { width: 1800, height: 1500 };
const SCALE = 2;

// Test instrumentation: notes what the console sends on its data channel,
// and the position the last mouse message carried.
function countSends() {
  window.sentTypes = [];
  window.lastMove = null;
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    try {
      const m = JSON.parse(data);
      window.sentTypes.push(m.type === 'mousemove' && m.flags & 0x0800 ? 'wheel' : m.type);
      if (m.type === 'mousemove' && m.flags & 0x0001) window.lastMove = { x: m.x, y: m.y };
    } catch {
      window.sentTypes.push('?');
    }
    return send.call(this, data);
  };
  // Where the last pointer event was, on the screen and in the page.
  window.pointerSeen = 0;
  for (const type of ['pointermove', 'pointerdown']) {
    window.addEventListener(type, (e) => {
      window.pointerSeen++;
      window.pointerOffset = { x: e.screenX - e.clientX, y: e.screenY - e.clientY };
    }, { capture: true });
  }
}

for (const kind of ['chromium', 'firefox']) {
describe(`supporter console in ${kind}, real input`, { timeout: 240000 }, () => {
  const world = {};
  let supporter;
  let skip = '';
  const people = sw.peopleOf(world);
  const { consoleState, hostRoom, hostAllows, join, inSession, picture } = people;
  const page = () => world.page;
  const xev = () => world.xev;
  const sx = (...args) => xw.run(supporter.env, 'xdotool', args);
  const hostPointer = () => {
    const m = /x:(\d+) y:(\d+)/.exec(xw.run(world.x.env, 'xdotool', ['getmouselocation']));
    return { x: Number(m[1]), y: Number(m[2]) };
  };
  let offset = null;  // the page's origin on the supporter's screen, CSS pixels

  // The supporter's screen pixel over host pixel (px, py).
  async function screenPointOf(px, py) {
    const p = await picture();
    return { x: Math.floor((p.left + (px + 0.5) * p.scale + offset.x) * p.dpr),
             y: Math.floor((p.top + (py + 0.5) * p.scale + offset.y) * p.dpr) };
  }
  // Moves the supporter's pointer and waits until the page has seen it.
  async function moveTo(x, y) {
    const seen = await page().evaluate(() => window.pointerSeen);
    sx('mousemove', String(x), String(y));
    await xw.waitFor(`the pointer at ${x},${y} in the page`, () =>
      page().evaluate((n) => window.pointerSeen > n, seen));
  }
  const sent = () => page().evaluate(() => window.sentTypes.slice());
  // After a move of the supporter's pointer: once the console sent a move,
  // the host pointer where the last one said.
  const movedOnHost = (sentBefore) => xw.waitFor('the move on the host', async () => {
    const { n, last } = await page().evaluate(() => ({ n: window.sentTypes.length,
                                                       last: window.lastMove }));
    const h = hostPointer();
    return n > sentBefore && last && last.x === h.x && last.y === h.y ? h : null;
  });
  const xevSince = (n, prefix) => xev().events().slice(n).filter((e) => e.type.startsWith(prefix));

  before(async () => {
    skip = sw.missing(kind);
    if (skip) return;
    await sw.startHostSide(world);
    fs.mkdirSync(path.join(world.tmp, 'supporter'));
    supporter = await xw.startX(path.join(world.tmp, 'supporter'), SUPPORTER_SCREEN.width,
                                SUPPORTER_SCREEN.height);
    // No window manager: the browser's window is where and as big as asked.
    Object.assign(world, await sw.openBrowser(kind, sw.spkiOf(world.certs.cert),
                                              { display: { ...supporter, ...SUPPORTER_SCREEN },
                                                scale: SCALE }));
    // The function keys above F12 as a keyboard with them has them (the
    // evdev keycodes 191 to 202). After the browser connected: the server
    // resets its keymap when its last client goes.
    xw.run(supporter.env, 'xmodmap', Array.from({ length: 12 }, (_, i) =>
      ['-e', `keycode ${191 + i} = F${13 + i}`]).flat());
  });

  after(() => sw.stopWorld(world));

  it('starts a session and is told control is allowed', async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    const room = await hostRoom();
    await page().goto(`https://localhost:${world.server.port}/`);
    await page().evaluate(countSends);
    await join(room, 'Sam Supporter');
    await hostAllows(1);
    await inSession();
    const p = await picture();
    assert.equal(p.dpr, SCALE);
    // CSS pixels are fewer than host pixels, device pixels are not.
    assert.ok(p.scale < 0.8 && p.scale * p.dpr >= 1, JSON.stringify(p));
    sx('mousemove', '300', '300');
    offset = await xw.waitFor('a pointer event', () => page().evaluate(() => window.pointerOffset));
    await xw.waitFor('the control state from the host', async () =>
      (await consoleState()).reports.control_state >= 1);
    const s = await consoleState();
    assert.equal(s.control, true);
    assert.equal(await page().evaluate(() => document.getElementById('control-off').hidden), true);
  });

  it('turns ten wheel notches into ten on the host, each way', async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    const box = xw.windowBox(world.x.env, xev().id);
    const at = await screenPointOf(box.x + 100, box.y + 100);
    await moveTo(at.x, at.y);
    for (const [button, hostButton] of [[5, 5], [4, 4]]) {
      const before = xev().events().length;
      for (let i = 0; i < 10; i++) sx('click', String(button));
      // Ten notches, then a click as a marker: whatever the notches made
      // arrives before it.
      sx('click', '1');
      const evs = await xw.waitFor('the marker click in xev', () => {
        const e = xevSince(before, 'Button');
        return e.some((ev) => ev.button === 1 && ev.type === 'ButtonRelease') ? e : null;
      });
      const notches = evs.filter((e) => e.type === 'ButtonPress' && e.button === hostButton);
      assert.equal(notches.length, 10, `button ${hostButton}: ${notches.length} notches`);
      assert.deepEqual(evs.filter((e) => e.button !== 1 && e.button !== hostButton), []);
    }
  });

  it('reaches every host pixel with the pointer in the fitted view', async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    const box = xw.windowBox(world.x.env, xev().id);
    const start = await screenPointOf(box.x + 40, box.y + 150);
    const columns = new Set();
    const rows = new Set();
    for (let i = 0; i < 60; i++) {
      const sentBefore = (await sent()).length;
      await moveTo(start.x + i, start.y);
      const p = await movedOnHost(sentBefore);
      columns.add(p.x);
    }
    for (let i = 0; i < 40; i++) {
      const sentBefore = (await sent()).length;
      await moveTo(start.x, start.y + i);
      const p = await movedOnHost(sentBefore);
      rows.add(p.y);
    }
    const gaps = (set) => {
      const v = [...set].sort((a, b) => a - b);
      const out = [];
      for (let n = v[0]; n <= v[v.length - 1]; n++) if (!set.has(n)) out.push(n);
      return { from: v[0], to: v[v.length - 1], out };
    };
    const c = gaps(columns);
    const r = gaps(rows);
    assert.ok(c.to - c.from >= 40 && r.to - r.from >= 25, JSON.stringify({ c, r }));
    assert.deepEqual(c.out, [], `columns ${c.from}-${c.to} missed`);
    assert.deepEqual(r.out, [], `rows ${r.from}-${r.to} missed`);
  });

  it('lets go of a drag above the picture where the pointer last was on it', async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    const box = xw.windowBox(world.x.env, xev().id);
    const a = await screenPointOf(box.x + 60, box.y + 150);
    const b = await screenPointOf(box.x + 90, box.y + 20);
    const above = (await picture()).top * SCALE + offset.y * SCALE - 12;  // on the toolbar
    assert.ok(above > 0);
    const before = xev().events().length;
    await moveTo(a.x, a.y);
    sx('mousedown', '1');
    const sentBefore = (await sent()).length;
    await moveTo(b.x, b.y);
    const atB = await movedOnHost(sentBefore);
    await moveTo(b.x, Math.floor(above));
    sx('mouseup', '1');
    const evs = await xw.waitFor('the release in xev', () => {
      const e = xevSince(before, 'Button');
      return e.some((ev) => ev.type === 'ButtonRelease') ? e : null;
    });
    const release = evs.find((e) => e.type === 'ButtonRelease');
    assert.deepEqual([release.button, release.rootX, release.rootY], [1, atB.x, atB.y]);
    assert.deepEqual(hostPointer(), atB);
  });

  it('carries F13 to F24', async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    const box = xw.windowBox(world.x.env, xev().id);
    const at = await screenPointOf(box.x + 120, box.y + 120);
    await moveTo(at.x, at.y);
    sx('click', '1');  // the screen has the focus, and xev on the host
    const before = xev().events().length;
    for (let n = 13; n <= 24; n++) sx('key', `F${n}`);
    sx('key', 'a');  // a marker: what F13 to F24 made is before it
    const evs = await xw.waitFor('the keys in xev', () => {
      const e = xevSince(before, 'Key');
      return e.some((ev) => ev.type === 'KeyRelease' && ev.keycode === 38) ? e : null;
    });
    const presses = evs.filter((e) => e.type === 'KeyPress').map((e) => e.keycode);
    assert.deepEqual(presses, [...Array.from({ length: 12 }, (_, i) => 191 + i), 38]);
  });

  it('stops input while the person has control off and says so', async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    // The switch in the host's window, green while on, just above End
    // session (the badge at the top is green too).
    const end = await xw.waitFor('End session on the host', () => people.endButtonBox(), 20000,
                                 300);
    const on = await xw.waitFor('the control switch', () =>
      people.hostBox([0x17, 0x80, 0x4a], 10, { y0: end.y0 - 120, y1: end.y0 }), 20000, 300);
    const toggle = () => xw.run(world.x.env, 'xdotool', ['mousemove',
      String((on.x0 + on.x1) >> 1), String((on.y0 + on.y1) >> 1), 'click', '1']);
    const box = xw.windowBox(world.x.env, xev().id);
    const at = await screenPointOf(box.x + 150, box.y + 100);
    toggle();
    await xw.waitFor('the console told control is off', async () =>
      (await consoleState()).control === false);
    assert.deepEqual(await page().evaluate(() => ({
      notice: !document.getElementById('control-off').hidden,
      text: document.getElementById('type-text').disabled,
      send: document.getElementById('type-send').disabled,
    })), { notice: true, text: true, send: true });
    assert.match(await page().textContent('#control-off'), /turned off your control/);
    // The supporter tries anyway: nothing goes out.
    const sentBefore = (await sent()).length;
    await moveTo(at.x, at.y);
    sx('click', '1');
    sx('click', '5');
    sx('key', 'F13');
    await moveTo(at.x + 5, at.y + 5);
    assert.deepEqual((await sent()).slice(sentBefore), []);
    // On again: input goes through as before.
    toggle();
    await xw.waitFor('the console told control is on', async () =>
      (await consoleState()).control === true);
    assert.equal(await page().evaluate(() => document.getElementById('control-off').hidden), true);
    assert.equal(await page().evaluate(() => document.getElementById('type-text').disabled), false);
    const before = xev().events().length;
    await moveTo(at.x, at.y);
    sx('click', '3');
    await xw.waitFor('a click once control is back', () =>
      xevSince(before, 'ButtonRelease').some((e) => e.button === 3));
  });

  it('keeps the session while its peer connection lives when the server goes', async (t) => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    const box = xw.windowBox(world.x.env, xev().id);
    const at = await screenPointOf(box.x + 200, box.y + 60);
    world.server.child.kill('SIGTERM');
    await world.server.exited;
    const view = () => page().evaluate(() => ({
      phase: window.deskhelpConsole.state().phase,
      lost: Boolean(document.getElementById('server-lost')) &&
            !document.getElementById('server-lost').hidden,
      message: document.getElementById('join-message').textContent,
    }));
    await xw.waitFor('the console to take in the lost server', async () => {
      const v = await view();
      return (v.phase === 'session' && v.lost) || v.phase === 'join';
    }, 30000, 200);
    // Either the session goes on, input and all, for as long as the peer
    // connection does, or the peer connection ended and the page says the
    // server went: never that they closed deskhelp.
    const before = xev().events().length;
    await moveTo(at.x, at.y);
    sx('click', '1');
    const outcome = await xw.waitFor('the click on the host or the session\'s end', async () => {
      const v = await view();
      if (v.phase === 'join') return { ended: v };
      const press = xevSince(before, 'ButtonPress').find((e) => e.button === 1);
      return press && v.phase === 'session' && v.lost ? { press } : null;
    }, 60000, 200);
    if (outcome.press) {
      t.diagnostic('the session went on');
      assert.match(await page().textContent('#server-lost'), /connection to the server was lost/);
    } else {
      t.diagnostic(`the session ended: ${outcome.ended.message}`);
      assert.doesNotMatch(outcome.ended.message, /closed deskhelp/);
      assert.match(outcome.ended.message, /connection to the server was lost/);
    }
  });
});
}
