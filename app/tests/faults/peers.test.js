'use strict';
// The processes around a live session die: the supporter's browser (the
// host tears the session down when the server says BYE, and takes the next
// supporter), then the host's own Chromium (the host ends with an error
// that says so, and leaves nothing running).

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');
const w = require('./fault_world');

describe('a peer process killed during a live session', { timeout: 240000 }, () => {
  const f = w.hostOnLoopback();
  before(f.setUp);
  after(f.tearDown);

  it('ends the session on the page when the supporter\'s browser dies, and ends the host ' +
     'cleanly with an error when its Chromium dies', async (t) => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const { host } = f;

    let supporter = await f.session();
    const room = (await host.page.state()).room;
    await supporter.kill();
    const after = await w.waitForPage(host, 'the session view to go', w.isReady, 20000);
    assert.equal(after.room, room, 'the room stays after the supporter left');
    await w.xw.waitFor('the host to end the session', () =>
      /Conductor::OnPeerDisconnected/.test(host.logText()), 10000);
    supporter = await f.session();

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
    await supporter.event('the supporter to hear the host leave', w.hostGone, 30000);
  });
});
