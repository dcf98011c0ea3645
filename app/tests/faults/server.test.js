'use strict';
// Faults around a live session with the real host, one host through all of
// them in turn: the signaling server killed and started again, the server
// frozen (found by the host's ping watchdog), the supporter's browser
// killed, and last the host's Chromium killed. After each the host's window
// must show what is true, and where it can recover a new supporter must get
// the screen again.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');
const w = require('./fault_world');

// Short heartbeats so that the watchdog fires within seconds.
const PING_INTERVAL = 1000;
const PING_TIMEOUT = 1000;

// Neither the session view nor a room id: the host is not reachable now.
const isOffline = (s) => ['connecting', 'disconnected'].includes(s.state) &&
  ['Connecting…', 'Not connected'].includes(s.title) && s.room === '' && !s.session && s.waiting;

describe('faults around a live session', { timeout: 240000 }, () => {
  let world;
  let server;
  let host;
  const supporters = [];
  let skip = w.missing();

  before(async () => {
    if (skip) return;
    world = await w.startWorld();
    server = await w.h.startServer(world.certs, ['--ping-interval', String(PING_INTERVAL),
                                                  '--ping-timeout', String(PING_TIMEOUT)]);
    host = await w.startHost({ x: world.x, tmp: world.tmp, address: 'localhost',
                               port: server.port, ca: world.certs.ca });
  });

  after(async () => {
    for (const s of supporters) await s.kill();
    if (host) await host.kill();
    if (server) {
      server.child.kill('SIGCONT');
      await server.stop();
    }
    await w.xw.stopAll();
    if (world) {
      world.certs.cleanup();
      require('node:fs').rmSync(world.tmp, { recursive: true, force: true });
    }
  });

  const url = () => `https://localhost:${server.port}`;
  const session = () => w.liveSession(host, url(), world.certs.ca, supporters);

  it('shows each fault truthfully, recovers from the server and supporter ones, and ends cleanly ' +
     'when its Chromium is killed', async (t) => {
    if (skip) return t.skip(skip);

    // 1. The server is killed during a session and started again on its port.
    let supporter = await session();
    const room1 = (await host.page.state()).room;
    server.child.kill('SIGKILL');
    await server.exited;
    await w.waitForPage(host, 'the page to show the server gone', isOffline, 20000);
    await supporter.kill();
    server = await w.h.startServer(world.certs, ['--port', String(server.port),
                                                  '--ping-interval', String(PING_INTERVAL),
                                                  '--ping-timeout', String(PING_TIMEOUT)]);
    const back = await w.waitForPage(host, 'Ready again after the restart', w.isReady, 30000);
    assert.notEqual(back.room, room1, 'a new room after the restart');

    // 2. The server freezes: the watchdog notices within interval + timeout
    // (plus slack for a loaded machine), the page says so; once it thaws the
    // host signs in again with another room.
    supporter = await session();
    const room2 = (await host.page.state()).room;
    server.child.kill('SIGSTOP');
    const stoppedAt = Date.now();
    await w.waitForPage(host, 'the watchdog to notice the frozen server', isOffline,
                        PING_INTERVAL + PING_TIMEOUT + 15000);
    const noticedMs = Date.now() - stoppedAt;
    t.diagnostic(`frozen server noticed after ${noticedMs} ms`);
    await supporter.kill();
    server.child.kill('SIGCONT');
    const thawed = await w.waitForPage(host, 'Ready again after the thaw', w.isReady, 30000);
    assert.notEqual(thawed.room, room2, 'a new room after the freeze');

    // 3. The supporter's browser dies: the server tells the host (BYE), the
    // session view goes, the room stays, and another supporter gets in.
    supporter = await session();
    const room3 = (await host.page.state()).room;
    await supporter.kill();
    const after = await w.waitForPage(host, 'the session view to go', w.isReady, 20000);
    assert.equal(after.room, room3, 'the room stays after the supporter left');
    await w.xw.waitFor('the host to end the session', () =>
      /Conductor::OnPeerDisconnected/.test(host.logText()), 10000);
    supporter = await session();

    // 4. The host's Chromium is killed: the host ends with an error, says so,
    // and leaves nothing running.
    const chromium = host.processes().find((p) => p.ppid === host.child.pid &&
                                                  /chromium/.test(p.cmd) && !/--type=/.test(p.cmd));
    assert.ok(chromium, `the host's Chromium among ${JSON.stringify(host.processes())}`);
    process.kill(chromium.pid, 'SIGKILL');
    const ended = await Promise.race([host.child.exited, w.sleep(20000).then(() => null)]);
    assert.ok(ended, 'the host ends within 20 s of losing Chromium');
    assert.equal(ended.code, 1, `exit ${JSON.stringify(ended)}`);
    assert.match(host.child.err, /ERROR.*Chromium ended unexpectedly \(killed by signal 9\)/);
    await w.xw.waitFor('no process of the host left', () => host.processes().length === 0, 10000)
      .catch(() => assert.fail(`left running: ${JSON.stringify(host.processes())}`));
    // The supporter is told the session is over.
    await supporter.event('the supporter to hear the host leave',
                          (e) => e.type === 'host-bye' || e.type === 'room-closed' ||
                                 (e.type === 'pc-state' && ['disconnected', 'failed', 'closed']
                                   .includes(e.state)), 30000);
  });
});
