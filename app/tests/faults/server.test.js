'use strict';
// The signaling server fails during a live session with the real host:
// killed and started again on its port, then frozen (SIGSTOP) until the
// host's ping watchdog notices. The session does not pass through the
// server: it goes on, video and input, while the window says the server
// connection was lost; when the server is back the host gets a room again:
// a new one from a restarted server, which knows none, and its own one
// (resumeRoom with the room's key) from a frozen server that thaws. There the
// supporter's own signaling connection was lost as well, which the server
// reports as the supporter leaving (BYE), so that session may end. After it
// a new supporter gets the screen.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');
const w = require('./fault_world');

// Short heartbeats so that the watchdog fires within seconds.
const PING_INTERVAL = 1000;
const PING_TIMEOUT = 1000;
const PINGS = ['--ping-interval', String(PING_INTERVAL), '--ping-timeout', String(PING_TIMEOUT)];

// The session view, and the status saying the server is gone.
const isSessionWithoutServer = (s) => s.state === 'session' && s.session && !s.waiting &&
  s.title === 'Connected to your supporter' && /connection to the server was lost/i.test(s.hint);
// The session view with the server back: a room id again.
const isSessionWithServer = (s) => s.state === 'session' && s.session &&
  /^\d{10}$/.test(s.room) && !/lost/i.test(s.hint);

describe('the signaling server failing during a live session', { timeout: 240000 }, () => {
  const f = w.hostOnLoopback(PINGS);
  before(f.setUp);
  after(f.tearDown);

  // Frames keep being decoded, and a pointer move sent on the data channel
  // moves the host's pointer.
  async function sessionWorks(supporter, x, y) {
    const before = (await supporter.call('stats')).framesDecoded;
    await w.xw.waitFor('more frames decoded', async () =>
      (await supporter.call('stats')).framesDecoded > before + 2, 20000, 250);
    await supporter.call('send', JSON.stringify({ type: 'mousemove', x, y, flags: 0x8001 }));
    await w.xw.waitFor(`the host's pointer at ${x},${y}`, () =>
      w.xw.run(f.world.x.env, 'xdotool', ['getmouselocation']).startsWith(`x:${x} y:${y} `),
    10000, 100);
  }

  it('keeps the session through a kill and a freeze, and signs in again each time',
     async (t) => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const { host } = f;

    // Killed during a session and started again on its port.
    let supporter = await f.session();
    const room1 = (await host.page.state()).room;
    f.server.child.kill('SIGKILL');
    await f.server.exited;
    await w.waitForPage(host, 'the page to show the server gone', isSessionWithoutServer, 20000);
    await sessionWorks(supporter, 101, 102);
    f.server = await w.h.startServer(f.world.certs, ['--port', String(f.server.port), ...PINGS]);
    const back = await w.waitForPage(host, 'a room again after the restart',
                                     isSessionWithServer, 30000);
    assert.notEqual(back.room, room1, 'a new room: the restarted server knows no other');
    await sessionWorks(supporter, 203, 204);
    // The person ends the session: the room is the window's again.
    await host.page.evaluate(`document.getElementById('end-session').click()`);
    const ready = await w.waitForPage(host, 'Ready after the session', w.isReady, 20000);
    assert.equal(ready.room, back.room);
    await supporter.kill();

    // Frozen: the watchdog notices within interval + timeout (plus slack
    // for a loaded machine), the page says so, the session goes on; once it
    // thaws the host signs in again.
    supporter = await f.session();
    const room2 = (await host.page.state()).room;
    f.server.child.kill('SIGSTOP');
    const stoppedAt = Date.now();
    await w.waitForPage(host, 'the watchdog to notice the frozen server', isSessionWithoutServer,
                        PING_INTERVAL + PING_TIMEOUT + 15000);
    t.diagnostic(`frozen server noticed after ${Date.now() - stoppedAt} ms`);
    await sessionWorks(supporter, 305, 306);
    f.server.child.kill('SIGCONT');
    const thawed = await w.waitForPage(host, 'its own room again after the thaw', (s) =>
      s.room === room2 && (isSessionWithServer(s) || w.isReady(s)), 30000);
    t.diagnostic(`after the thaw: ${thawed.state}`);
    await supporter.kill();
    if (thawed.session) await host.page.evaluate(`document.getElementById('end-session').click()`);
    const readyAgain = await w.waitForPage(host, 'Ready after the session', w.isReady, 20000);
    assert.equal(readyAgain.room, room2, 'the room kept');
    await f.session();
  });
});
