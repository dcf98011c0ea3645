'use strict';
// The request dialog of the real host against a scripted signaling server:
// a request withdrawn (the supporter left, or it timed out) closes its
// dialog and sends nothing; a later request is always a new dialog with its
// own countdown, also while the old one is shown; and a name that holds
// control or format characters (a bidirectional override that makes it read
// backwards, isolates, zero-width ones) is shown cleaned and in one
// direction, whatever the server sent. A grant that the server link took
// with it ends at the server too once the room is resumed.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { describe, it, before, after } = require('node:test');
const { w, shown, waitShown, click, scriptedServer } = require('./window_world');

describe('the request dialog', { timeout: 200000 }, () => {
  const skip = w.missing();
  let world;
  let server;
  let host;

  before(async () => {
    if (skip) return;
    world = await w.startWorld();
    server = await scriptedServer(world.certs);
    host = await w.startHost({ x: world.x, tmp: world.tmp, address: 'localhost',
                               port: server.port, ca: world.certs.ca });
    await waitShown(host, 'the room id', (s) => s.room === '1234567890', 60000);
  });
  after(async () => {
    if (host) await host.kill();
    if (server) await server.stop();
    await w.xw.stopAll();
    if (world) {
      world.certs.cleanup();
      fs.rmSync(world.tmp, { recursive: true, force: true });
    }
  });

  const decisions = () => server.received.filter(([e]) => e === 'grantAccess' || e === 'denyAccess');

  it('closes a withdrawn request, and makes every later request a new dialog', async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    for (const reason of ['left', 'timeout']) {
      server.host.emit('requestAccess', 'Sam Supporter');
      const open = await waitShown(host, 'the request', (s) => s.request && s.requester === 'Sam Supporter');
      server.host.emit('requestWithdrawn', reason);
      const closed = await waitShown(host, `the dialog to close (${reason})`, (s) => !s.request, 10000);
      assert.equal(closed.state, 'signed-in', reason);
      assert.equal(closed.room, '1234567890');
      assert.match(closed.notice, reason === 'timeout' ? /Sam Supporter.*timed out/ : /Sam Supporter withdrew/);
      assert.ok(open.requestNumber, 'the dialog is numbered');
    }
    // An impostor with the same name while the first dialog still counts
    // down: a new dialog, a new number, a full countdown.
    server.host.emit('requestAccess', 'Sam Supporter');
    const first = await waitShown(host, 'the first request', (s) => s.request);
    const later = await waitShown(host, 'its countdown to run', (s) => Number(s.countdown) <= 98, 10000);
    assert.equal(later.requestNumber, first.requestNumber);
    server.host.emit('requestAccess', 'Sam Supporter');
    const second = await waitShown(host, 'a new dialog', (s) => s.request && s.requestNumber !== first.requestNumber, 10000);
    assert.equal(Number(second.requestNumber), Number(first.requestNumber) + 1);
    assert.ok(Number(second.countdown) >= 99, `its own countdown: ${second.countdown}`);
    server.host.emit('requestWithdrawn', 'left');
    await waitShown(host, 'the dialog to close', (s) => !s.request, 10000);
    // A withdrawal with no request shown changes nothing.
    server.host.emit('requestWithdrawn', 'left');
    await w.sleep(500);
    assert.equal((await shown(host)).request, false);
    assert.deepEqual(decisions(), [], 'no answer was sent for a withdrawn request');
    assert.doesNotMatch(host.logText(), /Conductor::OnPeerConnected/);
  });

  it('shows each name cleaned of control and format characters, in one direction', async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    const cases = [
      // An override makes whatever follows it read backwards.
      ['\u202Ebank payment\u202C Sam from IT', 'bank payment Sam from IT'],
      ['Sam from IT\u202E tnemyap knab', 'Sam from IT tnemyap knab'],
      ['\u2067Eve\u2069\u200B\u200D\u200E\u200F\uFEFF\u061C', 'Eve'],
      ['\u202A\u202B\u202D\u2066\u2068Kim', 'Kim'],
      ['a\u0000b\u0007c\nd\u2028e\u0085f', 'a b c d e f'],
      ['\u202E\u200B', 'A supporter'],
      ['\u05E9\u05DC\u05D5\u05DD Sam', '\u05E9\u05DC\u05D5\u05DD Sam'],  // Hebrew letters stay
    ];
    const hidden = /[\u0000-\u001F\u007F-\u009F\u061C\u200B-\u200F\u2028-\u202E\u2060-\u2069\uFEFF]/u;
    for (const [sent, expected] of cases) {
      server.host.emit('requestAccess', sent);
      const s = await waitShown(host, `the request of ${JSON.stringify(sent)}`,
                                (v) => v.request && v.requester === expected, 10000);
      assert.equal(s.bidi, 'isolate', JSON.stringify(sent));
      assert.equal(s.direction, 'ltr', JSON.stringify(sent));
      assert.doesNotMatch(s.announce, hidden, JSON.stringify(sent));
      assert.ok(s.announce.startsWith(expected), `${JSON.stringify(s.announce)}`);
    }
    // The grant view shows the cleaned name the same way.
    server.host.emit('requestAccess', 'Mallory\u202E TI morf');
    await waitShown(host, 'the request', (v) => v.request && v.requester === 'Mallory TI morf');
    await click(host, 'grant');
    const granted = await waitShown(host, 'the grant view', (v) => v.granted, 10000);
    assert.equal(granted.grantedName, 'Mallory TI morf');
    const layout = await host.page.evaluate(`(() => {
      const s = getComputedStyle(document.getElementById('granted-name'));
      return [s.unicodeBidi, s.direction];
    })()`);
    assert.deepEqual(layout, ['isolate', 'ltr']);
    await w.xw.waitFor('the grant to reach the server', () =>
      server.received.some(([e]) => e === 'grantAccess'), 10000);
  });
  it('ends at the server a grant the lost link took, once the room is resumed', async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    server.host.emit('requestAccess', 'Kim Helper');
    await waitShown(host, 'the request', (s) => s.request && s.requester === 'Kim Helper');
    await click(host, 'grant');
    await w.xw.waitFor('the grant', () => decisions().some(([e]) => e === 'grantAccess'), 10000, 100);
    await waitShown(host, 'the grant in the window', (s) => s.granted, 10000);
    // The link drops before the supporter's offer. The server keeps the
    // granted supporter for the room's host to come back; the host no longer
    // holds the grant, so it must end it there, or the room stays busy.
    const old = server.host;
    const from = server.received.length;
    old.disconnect(true);
    await w.xw.waitFor('the room resumed', () => server.host !== old, 30000, 100);
    const after = await waitShown(host, 'the window signed in again', (s) =>
      s.state === 'signed-in' && s.room === '1234567890' && !s.granted, 20000);
    assert.equal(after.granted, false);
    await w.xw.waitFor('BYE after the resume', () => server.received.slice(from).some(
      ([e, text]) => e === 'message' && text === 'BYE'), 10000, 100);
    const events = server.received.slice(from).map(([e]) => e);
    assert.ok(events.indexOf('resumeRoom') < events.indexOf('message'), events.join(' '));
  });
});
