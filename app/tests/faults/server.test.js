'use strict';
// The signaling server fails during a live session with the real host:
// killed and started again on its port, then frozen (SIGSTOP) until the
// host's ping watchdog notices. After each the host's window must show what
// is true, sign in again with a new room, and a new supporter must get the
// screen.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');
const w = require('./fault_world');

// Short heartbeats so that the watchdog fires within seconds.
const PING_INTERVAL = 1000;
const PING_TIMEOUT = 1000;
const PINGS = ['--ping-interval', String(PING_INTERVAL), '--ping-timeout', String(PING_TIMEOUT)];

// Neither the session view nor a room id: the host is not reachable now.
const isOffline = (s) => ['connecting', 'disconnected'].includes(s.state) &&
  ['Connecting…', 'Not connected'].includes(s.title) && s.room === '' && !s.session && s.waiting;

describe('the signaling server failing during a live session', { timeout: 240000 }, () => {
  const f = w.hostOnLoopback(PINGS);
  before(f.setUp);
  after(f.tearDown);

  it('shows the server gone, then Ready with a new room, and a supporter gets in again',
     async (t) => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const { host } = f;

    // Killed during a session and started again on its port.
    let supporter = await f.session();
    const room1 = (await host.page.state()).room;
    f.server.child.kill('SIGKILL');
    await f.server.exited;
    await w.waitForPage(host, 'the page to show the server gone', isOffline, 20000);
    await supporter.kill();
    f.server = await w.h.startServer(f.world.certs, ['--port', String(f.server.port), ...PINGS]);
    const back = await w.waitForPage(host, 'Ready again after the restart', w.isReady, 30000);
    assert.notEqual(back.room, room1, 'a new room after the restart');

    // Frozen: the watchdog notices within interval + timeout (plus slack
    // for a loaded machine), the page says so; once it thaws the host signs
    // in again with another room.
    supporter = await f.session();
    const room2 = (await host.page.state()).room;
    f.server.child.kill('SIGSTOP');
    const stoppedAt = Date.now();
    await w.waitForPage(host, 'the watchdog to notice the frozen server', isOffline,
                        PING_INTERVAL + PING_TIMEOUT + 15000);
    t.diagnostic(`frozen server noticed after ${Date.now() - stoppedAt} ms`);
    await supporter.kill();
    f.server.child.kill('SIGCONT');
    const thawed = await w.waitForPage(host, 'Ready again after the thaw', w.isReady, 30000);
    assert.notEqual(thawed.room, room2, 'a new room after the freeze');
    await f.session();
  });
});
