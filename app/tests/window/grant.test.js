'use strict';
// A grant the supporter does not use: after Allow, a supporter that holds
// back its offer is shown in the window as the one allowed, with End; left
// unused past the lapse (DESKHELP_GRANT_LAPSE_MS, shortened here) the host
// ends the grant, so that a later offer reaches nobody and the window waits
// again; End during the grant revokes it at once.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');
const { w, shown, waitShown, click, supporter, offerText, answersTo } = require('./window_world');

const LAPSE_MS = 8000;

describe('a grant not used yet', { timeout: 240000 }, () => {
  const f = w.hostOnLoopback([], { DESKHELP_GRANT_LAPSE_MS: String(LAPSE_MS) });
  const sockets = [];
  before(f.setUp);
  after(async () => {
    for (const s of sockets) s.close();
    await f.tearDown();
  });

  // A Socket.IO supporter joins and the person allows it on the page.
  async function granted(name) {
    const ready = await waitShown(f.host, 'the host to be ready', (s) => s.state === 'signed-in' &&
                                  /^\d{10}$/.test(s.room) && s.waiting, 60000);
    const socket = await supporter(f.server, f.world.certs, ready.room, name);
    sockets.push(socket);
    await waitShown(f.host, 'the request', (s) => s.request && s.requester === name);
    const grant = w.h.next(socket, 'accessGranted', 10000);
    await click(f.host, 'grant');
    await grant;
    const view = await waitShown(f.host, 'the grant in the window', (s) => s.granted, 10000);
    return { socket, room: ready.room, view };
  }

  // Sends the offer the host would answer, and gives the host time to.
  async function offerGetsNoAnswer(socket) {
    const refused = await w.h.ack(socket, 'message', offerText());
    await w.sleep(3000);
    assert.deepEqual(answersTo(socket), [], 'the host answered an offer after the grant ended');
    return refused;
  }

  it('lapses unused: the host ends it, a later offer gets no answer, the window waits', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const { socket, room, view } = await granted('Kim Helper');
    assert.equal(view.grantedName, 'Kim Helper');
    assert.equal(view.endGrant, true, 'an End button while the grant stands');
    assert.equal(view.state, 'granted');
    assert.equal(view.waiting, false);

    const bye = await w.h.next(socket, 'message', LAPSE_MS + 30000);
    assert.deepEqual(bye, ['BYE'], 'the host ends the grant');
    const after = await waitShown(f.host, 'the window to wait again', (s) => s.state === 'signed-in' &&
                                  s.waiting && !s.granted, 10000);
    assert.equal(after.room, room, 'the room stays');
    assert.match(after.notice, /lapsed/);
    assert.match(f.host.logText(), /Conductor: the grant lapsed unused/);

    const refused = await offerGetsNoAnswer(socket);
    assert.equal(refused.ok, false, 'the server no longer relays for it');
    assert.doesNotMatch(f.host.logText(), /Received session description/);
    assert.equal((await shown(f.host)).session, false);
  });

  it('is revoked by End', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const { socket, room } = await granted('Lee Helper');
    const bye = w.h.next(socket, 'message', 10000);
    await click(f.host, 'end-grant');
    assert.deepEqual(await bye, ['BYE']);
    const after = await waitShown(f.host, 'the window to wait again', (s) => s.state === 'signed-in' &&
                                  s.waiting && !s.granted, 10000);
    assert.equal(after.room, room);
    assert.equal(after.notice, '', 'ended by the person, not lapsed');
    assert.match(f.host.logText(), /Conductor: the grant was revoked/);
    const refused = await offerGetsNoAnswer(socket);
    assert.equal(refused.ok, false);
  });

  it('used in time, stands past the lapse as a session', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const { socket } = await granted('Max Helper');
    await w.h.ack(socket, 'message', offerText());
    await w.xw.waitFor('the host\'s answer', () => answersTo(socket).length > 0, 15000);
    await waitShown(f.host, 'the session in the window', (s) => s.session && !s.granted, 10000);
    await w.sleep(LAPSE_MS + 2000);
    assert.equal(socket.received.some(([e, t]) => e === 'message' && t === 'BYE'), false,
                 'a session is not ended by the lapse');
    assert.equal((await shown(f.host)).session, true);
    const bye = w.h.next(socket, 'message', 10000);
    await click(f.host, 'end-session');
    assert.deepEqual(await bye, ['BYE']);
  });
});
