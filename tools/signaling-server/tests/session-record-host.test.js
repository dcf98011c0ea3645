'use strict';
// The session record with the real host (build/deskhelp, on an Xvfb of its
// own, through the fault tests' world) and a supporter in Chromium: the
// person allows a request, then ends the session with "End session" on
// the window; a second supporter's request is denied there.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const w = require('../../../app/tests/faults/fault_world');

describe('session record with the real host', { timeout: 240000 }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-record-host-'));
  const file = path.join(dir, 'sessions.jsonl');
  const f = w.hostOnLoopback(['--session-record', file]);
  before(f.setUp);
  after(async () => {
    await f.tearDown();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // The record's lines for `room` without control_*, which a host may or
  // may not send, once they are `events`.
  const recorded = (room, events) => w.xw.waitFor(`the record to hold ${events.join(', ')}`, () => {
    const lines = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .filter((l) => l.room === room && !l.event.startsWith('control_'));
    if (lines.length < events.length) return null;
    assert.deepEqual(lines.map((l) => l.event), events);
    return lines;
  }, 20000);

  it('records the request, grant, session and its end by the person, and a denial', async (t) => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const { host } = f;
    await f.session();
    const room = (await host.page.state()).room;
    await host.page.evaluate(`document.getElementById('end-session').click()`);
    const lines = await recorded(room, ['room_created', 'request', 'grant', 'session_start', 'session_end']);
    for (const l of lines.slice(1)) {
      assert.equal(l.name, 'Sam Supporter');
      assert.match(l.address, /^(::ffff:)?127\.0\.0\.1$|^::1$/);
    }
    assert.equal(lines[4].reason, 'host bye');
    assert.ok(lines[4].duration_s > 0, JSON.stringify(lines[4]));

    // The next request, denied on the window.
    await w.waitForPage(host, 'the host to be Ready again', w.isReady, 30000);
    const s = w.startSupporter(f.url(), f.world.certs.ca);
    f.supporters.push(s);
    await s.event('the supporter page', (e) => e.type === 'ready', 60000);
    assert.equal((await s.call('join', { room, name: 'Sam Supporter' })).ok, true);
    await w.waitForPage(host, 'the access request on the page', (p) => p.request);
    await host.page.evaluate(`document.getElementById('deny').click()`);
    await recorded(room, ['room_created', 'request', 'grant', 'session_start', 'session_end', 'request', 'deny']);

    const text = fs.readFileSync(file, 'utf8');
    t.diagnostic(`record:\n${text}`);
    assert.ok(!/sdp|candidate|fingerprint|ice-pwd/.test(text), 'the record holds ICE or DTLS data');
  });
});
