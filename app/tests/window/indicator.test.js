'use strict';
// The session bar of the real host, on Xvfb with openbox, with a real
// Chromium supporter: while a session runs it is mapped, above every other
// window and says who is connected and whether they control the mouse and
// keyboard (following the person's switch); it stays when the main window
// is minimised and comes back when something iconifies, unmaps or destroys
// it; a real click on its "End session" and the global shortcut each end
// the session on both sides, and the bar goes with it.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const w = require('../faults/fault_world');

const SCREENSHOTS = path.join(__dirname, '..', '..', '..', 'docs', 'screenshots');

describe('the session bar', { timeout: 280000 }, () => {
  const f = w.hostOnLoopback();
  before(f.setUp);
  after(f.tearDown);

  const x = (cmd, args) => execFileSync(cmd, args, { env: f.world.x.env, encoding: 'utf8' });
  const tryX = (cmd, args) => {
    try { return x(cmd, args); } catch { return ''; }
  };
  const bars = () => tryX('xdotool', ['search', '--classname', '^deskhelp-session-bar$'])
    .split('\n').filter(Boolean).map(Number);
  const prop = (id, name) => tryX('xprop', ['-id', String(id), name]);
  const mapped = (id) => /Map State: IsViewable/.test(tryX('xwininfo', ['-id', String(id)]));
  const title = (id) => {
    const m = /= "(.*)"\s*$/.exec(prop(id, '_NET_WM_NAME'));
    return m ? JSON.parse(`"${m[1]}"`) : '';
  };
  const stacking = () => (x('xprop', ['-root', '_NET_CLIENT_LIST_STACKING']).match(/0x[0-9a-f]+/g) || [])
    .map(Number);
  const geometry = (id) => {
    const info = x('xwininfo', ['-id', String(id)]);
    const n = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
    return { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'),
             height: n('Height') };
  };
  // The window manager's frame around a window (its parent), as text.
  const frameOf = (id) => /Parent window id: (0x[0-9a-f]+)/.exec(x('xwininfo', ['-id', String(id), '-tree']))[1];
  const mainWindow = () => {
    const ids = tryX('xdotool', ['search', '--onlyvisible', '--class', 'chromium']).split('\n')
      .filter(Boolean).map(Number);
    return ids.find((id) => stacking().includes(id));
  };

  // The bar as it is now: mapped, on top of the managed windows, its title.
  function seen() {
    const ids = bars();
    if (ids.length !== 1) return { count: ids.length };
    const id = ids[0];
    const order = stacking();
    return { count: 1, id, mapped: mapped(id), state: prop(id, '_NET_WM_STATE'),
             title: title(id), top: order.length > 0 && order[order.length - 1] === id,
             managed: order.includes(id) };
  }
  const waitBar = (what, check, ms = 15000, every = 100) => {
    let last = null;
    return w.xw.waitFor(what, () => {
      last = seen();
      return check(last) ? last : null;
    }, ms, every).catch((e) => { throw new Error(`${e.message}; the bar: ${JSON.stringify(last)}`); });
  };
  const shownOk = (b) => b.count === 1 && b.mapped && b.top && /_NET_WM_STATE_ABOVE/.test(b.state);

  const endedOnBothSides = async (s) => {
    await s.event('the supporter to hear the end', w.hostGone, 20000);
    await w.waitForPage(f.host, 'the window to wait again', (p) => !p.session && p.waiting, 20000);
    await waitBar('the bar to go', (b) => b.count === 0, 10000);
  };

  // The CPU time (ms) of the host's session-bar thread, null without one.
  function barCpuMs() {
    const tasks = `/proc/${f.host.child.pid}/task`;
    for (const tid of fs.readdirSync(tasks)) {
      try {
        if (fs.readFileSync(`${tasks}/${tid}/comm`, 'utf8').trim() !== 'session-bar') continue;
        const fields = fs.readFileSync(`${tasks}/${tid}/stat`, 'utf8').split(') ')[1].split(' ');
        return (Number(fields[11]) + Number(fields[12])) * 10;  // utime + stime, 100 Hz ticks
      } catch { /* ended meanwhile */ }
    }
    return null;
  }

  it('shows who is connected and their control, stays on top and comes back', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    // The session as fault_world's liveSession makes it, timing the bar
    // from the person's Allow.
    const ready = await w.waitForPage(f.host, 'the host to be Ready', w.isReady, 60000);
    const s = w.startSupporter(f.url(), f.world.certs.ca);
    f.supporters.push(s);
    await s.event('the supporter page', (e) => e.type === 'ready', 60000);
    await s.call('join', { room: ready.room, name: 'Sam Supporter' });
    await w.waitForPage(f.host, 'the access request on the page', (p) => p.request);
    assert.equal(bars().length, 0, 'no bar before the grant');
    const allowed = Date.now();
    const click = f.host.page.evaluate(`document.getElementById('grant').click()`);
    await w.xw.waitFor('the bar at the grant', () => bars().length === 1 && mapped(bars()[0]), 15000, 2);
    await click;
    console.log(`session bar seen mapped ${Date.now() - allowed} ms after Allow was clicked ` +
                '(the test polls xwininfo)');
    await s.event('access granted', (e) => e.type === 'granted');
    await s.call('start', { loopbackOnly: true });
    await s.event('the data channel open', (e) => e.type === 'dc-state' && e.state === 'open', 60000);
    await w.waitForPage(f.host, 'the session on the page', (p) => p.state === 'session' && p.session);

    let bar = await waitBar('the bar mapped and on top', shownOk);
    assert.match(bar.state, /_NET_WM_STATE_STICKY/);
    assert.match(bar.state, /_NET_WM_STATE_SKIP_TASKBAR/);
    assert.equal(bar.title, 'deskhelp session: Sam Supporter controls your mouse and keyboard');
    assert.match(prop(bar.id, '_NET_WM_WINDOW_TYPE'), /_NET_WM_WINDOW_TYPE_DOCK/);
    const frame = prop(bar.id, '_NET_FRAME_EXTENTS');
    assert.ok(!/= [1-9]|, [1-9]/.test(frame), `no frame around the bar: ${frame}`);
    const mappedIn = /session bar: mapped (\d+) ms/.exec(f.host.logText());
    assert.ok(mappedIn, 'the host logs when the bar was mapped');
    console.log(`session bar mapped ${mappedIn[1]} ms after the Conductor asked for it`);
    const cpuBefore = barCpuMs();
    await w.sleep(5000);
    console.log(`session bar thread: ${barCpuMs() - cpuBefore} ms of CPU in 5 s of a running session`);

    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    const g = geometry(bar.id);
    x('import', ['-window', 'root', '-crop', `${g.width}x${g.height}+${g.x}+${g.y}`,
                 path.join(SCREENSHOTS, 'session-bar.png')]);

    // The person's switch: the bar follows it both ways.
    await f.host.page.evaluate(`document.getElementById('share-mouse').click()`);
    await waitBar('the bar to say control is off', (b) => shownOk(b) &&
                  b.title === 'deskhelp session: Sam Supporter sees your screen; mouse and keyboard are yours');
    await f.host.page.evaluate(`document.getElementById('share-mouse').click()`);
    await waitBar('the bar to say control is on again', (b) => shownOk(b) && /controls your mouse/.test(b.title));

    // The main window minimised: the bar stays, on top.
    const main = mainWindow();
    assert.ok(main, 'the main window is found');
    await f.host.page.evaluate(`document.getElementById('minimize').click()`);
    await w.xw.waitFor('the main window minimised', () => !mapped(main), 10000, 100);
    bar = await waitBar('the bar still mapped and on top', shownOk);
    await w.sleep(1500);
    bar = seen();
    assert.ok(shownOk(bar), `the bar stays: ${JSON.stringify(bar)}`);
    x('xdotool', ['windowactivate', '--sync', String(main)]);
    await waitBar('the bar above the main window again', shownOk);

    // What the supporter could try from the desktop, one after another.
    x('xdotool', ['windowmove', '--sync', String(main), '0', '0']);
    const count = (re) => (f.host.logText().match(re) || []).length;
    for (const [what, cmd, args, logged] of [
      ['iconified', 'xdotool', ['windowminimize', String(bar.id)], null],
      ['unmapped', 'xdotool', ['windowunmap', String(bar.id)], /it was hidden; showing it again/g],
      ['hidden with its frame', 'xdotool', () => ['windowunmap', frameOf(bar.id)],
       /its frame was hidden; showing it again/g],
      ['covered by the main window', 'xdotool', ['windowraise', String(main)], null],
      ['taken out of the top layer', 'xprop', ['-id', String(bar.id), '-f', '_NET_WM_STATE', '32a',
                                               '-set', '_NET_WM_STATE', '_NET_WM_STATE_STICKY'],
       /it left the top layer; asking for it again/g]]) {
      const before = bars()[0];
      const reacted = logged ? count(logged) : 0;
      x(cmd, typeof args === 'function' ? args() : args);
      bar = await waitBar(`the bar back after it was ${what}`, (b) => shownOk(b) && b.id === before &&
                          (!logged || count(logged) > reacted));
      assert.match(prop(bar.id, '_NET_WM_DESKTOP'), /= 4294967295/, `on every desktop after it was ${what}`);
    }
    assert.equal(seen().title, 'deskhelp session: Sam Supporter controls your mouse and keyboard');

    // Destroyed by another client: made anew.
    tryX('xdotool', ['windowclose', String(bar.id)]);
    bar = await waitBar('a new bar after the old one was destroyed', (b) => shownOk(b) && b.id !== bar.id);

    // Its X connection closed by another client (xkill): back on a new one.
    x('xdotool', ['windowkill', String(bar.id)]);
    bar = await waitBar('a new bar after its connection was killed', (b) => shownOk(b) && b.id !== bar.id);
    assert.match(f.host.logText(), /session bar: its X connection was closed; opening a new one/);

    // The person drags it aside (from its text, not its button).
    const g1 = geometry(bar.id);
    x('xdotool', ['mousemove', '--sync', String(g1.x + 30), String(g1.y + 10), 'mousedown', '1',
                  'mousemove', '--sync', String(g1.x + 30 + 100), String(g1.y + 10 + 250), 'mouseup', '1']);
    await w.xw.waitFor('the bar dragged aside', () => {
      const g = geometry(bar.id);
      return g.x === g1.x + 100 && g.y === g1.y + 250;
    }, 10000, 100).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify([g1, geometry(bar.id)])}`); });
    assert.equal((await f.host.page.state()).session, true, 'a drag ends nothing');

    // A real click on its End session.
    const g2 = geometry(bar.id);
    x('xdotool', ['mousemove', '--sync', String(g2.x + g2.width - 40), String(g2.y + Math.floor(g2.height / 2)),
                  'click', '1']);
    await endedOnBothSides(s);
  });

  it('the global shortcut ends the session, also with the main window minimised', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const s = await f.session();
    await waitBar('the bar mapped and on top', shownOk);
    await f.host.page.evaluate(`document.getElementById('minimize').click()`);
    await w.sleep(500);
    x('xdotool', ['key', 'ctrl+alt+shift+e']);
    await endedOnBothSides(s);
    assert.match(f.host.logText(), /session bar: the person ended the session/);

    // The bar's connection killed earlier was the bar's alone: the host
    // still ends as a success.
    const exited = new Promise((r) => f.host.child.on('exit', (code) => r(code)));
    await f.host.page.evaluate(`document.getElementById('close').click()`).catch(() => {});
    assert.equal(await exited, 0, 'the host ends cleanly');
  });
});
