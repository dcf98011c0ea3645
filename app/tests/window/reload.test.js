'use strict';
// The window's page loaded again while the host runs on (F5, Ctrl+R): it
// shows what it missed (the room id, with Copy and New ID working, a
// pending request with the rest of its countdown, a grant standing) and
// takes new requests. Reloaded over the debugging port, and with F5 typed
// into the window.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { describe, it, before, after } = require('node:test');
const { w, shown, waitShown, click, supporter } = require('./window_world');

describe('the window reloaded', { timeout: 240000 }, () => {
  const f = w.hostOnLoopback();
  const sockets = [];
  before(f.setUp);
  after(async () => {
    for (const s of sockets) s.close();
    await f.tearDown();
  });

  const ready = (room) => (s) => s.state === 'signed-in' && s.title === 'Ready' && s.waiting &&
    !s.request && s.refreshEnabled && (room ? s.room === room : /^\d{10}$/.test(s.room));

  // Reloads and waits for the new document (the mark gone) to show `check`.
  async function reload(how, what, check) {
    await f.host.page.evaluate('window.__marked = true');
    await how();
    return waitShown(f.host, what, (s) => !s.marked && check(s), 30000);
  }
  const overDevTools = () => f.host.page.send('Page.reload', {});

  it('shows the id again, New ID works, requests show', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const first = await waitShown(f.host, 'the host to be ready', ready(), 60000);
    await reload(overDevTools, 'the id after the reload', ready(first.room));

    await click(f.host, 'refresh-id');
    const renewed = await waitShown(f.host, 'a new id', (s) => ready()(s) && s.room !== first.room, 20000);

    // A request shows on the reloaded page, and again after another reload
    // with the rest of its countdown.
    const socket = await supporter(f.server, f.world.certs, renewed.room, 'Ana Helper');
    sockets.push(socket);
    const asked = await waitShown(f.host, 'the request', (s) => s.request && s.requester === 'Ana Helper');
    await w.sleep(2500);
    const again = await reload(overDevTools, 'the request after the reload',
                               (s) => s.request && s.requester === 'Ana Helper');
    assert.ok(Number(again.countdown) < Number(asked.countdown),
              `the countdown goes on: ${asked.countdown} then ${again.countdown}`);

    // Allowed on the reloaded page; the grant shows after another reload.
    const grant = w.h.next(socket, 'accessGranted', 10000);
    await click(f.host, 'grant');
    await grant;
    await waitShown(f.host, 'the grant', (s) => s.granted);
    const still = await reload(overDevTools, 'the grant after the reload', (s) => s.granted);
    assert.equal(still.grantedName, 'Ana Helper');
    const bye = w.h.next(socket, 'message', 10000);
    await click(f.host, 'end-grant');
    assert.deepEqual(await bye, ['BYE']);
    await waitShown(f.host, 'the window to wait again', ready(renewed.room));
  });

  it('comes back the same after F5 typed into the window', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const before = await waitShown(f.host, 'the host to be ready', ready(), 30000);
    const env = { ...process.env, ...f.world.x.env };
    const found = spawnSync('xdotool', ['search', '--name', '^deskhelp'], { env, encoding: 'utf8' });
    const window = found.stdout.trim().split('\n')[0];
    assert.ok(window, `the host's window: ${found.stderr}`);
    const after = await reload(async () => {
      const typed = spawnSync('xdotool', ['windowactivate', '--sync', window, 'key', '--clearmodifiers', 'F5'],
                              { env, encoding: 'utf8', timeout: 20000 });
      assert.equal(typed.status, 0, typed.stderr);
    }, 'the id after F5', ready(before.room));
    assert.equal(after.room, before.room);
  });
});
