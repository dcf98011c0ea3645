'use strict';
// A signaling server whose STUN/TURN entry is unusable, as the package once
// shipped it ({"urls": []}), or full of bad URLs: the session connects and
// streams over the hosts' own addresses. The server now leaves such URLs out
// itself; the host's own skipping of what reaches it is checked in
// rtc/tests/ice_config_test.cc and session/tests/conductor_test.cc. The
// supporter brings its own (empty) ICE servers: what it makes of the
// server's entry is the console's concern, not the host's.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');
const w = require('./fault_world');

const BAD_URLS = JSON.stringify({
  urls: ['', 'stun:', 'stun:host:99999', 'http://127.0.0.1', 'turn:[zz]', 'turn:127.0.0.1'],
  username: 'user', password: 'secret-turn-pass',
});
const SUPPORTER = { loopbackOnly: true, iceServers: [] };

describe('a server with an unusable ICE server entry', { timeout: 240000 }, () => {
  const f = w.hostOnLoopback(['--servers', '{"urls":[]}']);
  before(f.setUp);
  after(f.tearDown);

  it('still gives sessions that stream, with an entry without URL and with bad URLs',
     async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const { host } = f;
    let supporter = await f.session(SUPPORTER);
    // The session lives on, and the host stays signed in with its room.
    const during = await host.page.state();
    assert.equal(during.state, 'session');
    let before = (await supporter.call('stats')).framesDecoded;
    await w.xw.waitFor('more frames decoded', async () =>
      (await supporter.call('stats')).framesDecoded > before, 20000, 250);
    await host.page.evaluate(`document.getElementById('end-session').click()`);
    await w.waitForPage(host, 'Ready after the session', w.isReady, 20000);
    await supporter.kill();

    // The same server, now with nothing but bad URLs.
    f.server.child.kill('SIGTERM');
    await f.server.exited;
    f.server = await w.h.startServer(f.world.certs,
                                     ['--port', String(f.server.port), '--servers', BAD_URLS]);
    supporter = await f.session(SUPPORTER);
    before = (await supporter.call('stats')).framesDecoded;
    await w.xw.waitFor('more frames decoded', async () =>
      (await supporter.call('stats')).framesDecoded > before, 20000, 250);
    assert.doesNotMatch(host.logText(), /Failed to initialize our PeerConnection/);
    assert.doesNotMatch(host.logText(), /secret-turn-pass/);
  });
});
