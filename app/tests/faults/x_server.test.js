'use strict';
// The X server the host shares dies during a live session: the host must
// end with an error that says so, and leave no process behind.
// FAULTS_DEBUG_STACKS=1 prints the host's thread stacks (gdb) should it hang.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { describe, it, before, after } = require('node:test');
const w = require('./fault_world');

// The Xvfb started for this run: the one whose framebuffer is in `dir`.
function xvfbPid(dir) {
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let cmd = '';
    try {
      cmd = fs.readFileSync(`/proc/${name}/cmdline`, 'latin1').split('\0');
    } catch {
      continue;
    }
    if (/Xvfb$/.test(cmd[0]) && cmd.includes(dir)) return Number(name);
  }
  return 0;
}

describe('the X server killed during a live session', { timeout: 180000 }, () => {
  const f = w.hostOnLoopback();
  before(f.setUp);
  after(f.tearDown);

  it('ends the host with an error naming the lost display, nothing left running', async (t) => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const { host, world } = f;
    const supporter = await f.session();
    const pid = xvfbPid(world.tmp);
    assert.ok(pid, 'our Xvfb');
    process.kill(pid, 'SIGKILL');
    const ended = await Promise.race([host.child.exited, w.sleep(30000).then(() => null)]);
    if (!ended && process.env.FAULTS_DEBUG_STACKS) {
      process.stderr.write(require('node:child_process').execFileSync('gdb', ['-batch', '-p',
        String(host.child.pid), '-ex', 'thread apply all bt 12'], { encoding: 'utf8' }));
    }
    assert.ok(ended, `the host ends within 30 s of losing X; running: ` +
                     `${JSON.stringify(host.processes())}; log:\n` +
                     host.logText().split('\n').slice(-40).join('\n'));
    assert.notEqual(ended.code, 0, `exit ${JSON.stringify(ended)}`);
    assert.equal(ended.sig, null, `ended by a signal, not by itself: ${JSON.stringify(ended)}`);
    // What the user reads: the display is gone, named.
    assert.match(host.child.err,
                 new RegExp(`ERROR.*X connection to "${world.x.display}" lost`), host.child.err);
    assert.match(host.child.err, /ERROR.*the X display was lost/, host.child.err);
    await w.xw.waitFor('no process of the host left', () => host.processes().length === 0, 10000)
      .catch(() => assert.fail(`left running: ${JSON.stringify(host.processes())}`));
    await supporter.event('the supporter to hear the host leave', w.hostGone, 30000);
  });
});
