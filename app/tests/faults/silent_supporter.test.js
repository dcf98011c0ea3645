'use strict';
// The supporter's browser dies or freezes while its signaling connection
// stays up (the supporter driver speaks Socket.IO from Node, and only its
// Chromium is killed or stopped), holding Shift and the left button down on
// the host's desktop. The signaling server sees nothing wrong; the host must
// notice on its own that the peer went silent, let go of what is held, tell
// the supporter BYE and go back to waiting, well before the server would.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const w = require('./fault_world');

const X_INPUT_STATE = path.join(w.BUILD, 'x_input_state');
// Far below the server's own ending of the session (minutes), far above
// the host's few seconds, on a loaded machine.
const DEADLINE_MS = 30000;

const MOVE = 0x0001, LEFT_DOWN = 0x0002, ABSOLUTE = 0x8000;
const SHIFT_L_SCANCODE = 0x2a;

// What is held down on the host's display: {buttons: [...], keys: [...]}.
const held = (env) => JSON.parse(execFileSync(X_INPUT_STATE, { env, encoding: 'utf8' }));

// The processes below `pid`, by parent.
function descendants(pid) {
  const byParent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${name}/stat`, 'latin1'); } catch { continue; }
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!byParent.has(ppid)) byParent.set(ppid, []);
    byParent.get(ppid).push(Number(name));
  }
  const found = [];
  const walk = (p) => (byParent.get(p) || []).forEach((c) => { found.push(c); walk(c); });
  walk(pid);
  return found;
}

describe('a supporter whose browser goes silent while its signaling stays up',
         { timeout: 240000 }, () => {
  const f = w.hostOnLoopback();
  before(f.setUp);
  after(f.tearDown);

  for (const [how, signal] of [['frozen', 'SIGSTOP'], ['killed', 'SIGKILL']]) {
    it(`ends the session and releases Shift and the left button when it is ${how}`, async (t) => {
      if (f.skip) assert.fail(`cannot run: ${f.skip}`);
      assert.ok(fs.existsSync(X_INPUT_STATE), `no ${X_INPUT_STATE}`);
      const { host } = f;
      const env = f.world.x.env;
      const supporter = await f.session();

      await supporter.call('send', JSON.stringify({ type: 'keyboard', scancode: SHIFT_L_SCANCODE,
                                                   pressed: true }));
      await supporter.call('send', JSON.stringify({ type: 'mousemove', x: 1010, y: 750,
                                                   flags: MOVE | LEFT_DOWN | ABSOLUTE }));
      await w.xw.waitFor('Shift and the left button held on the host', () => {
        const now = held(env);
        return now.buttons.includes(1) && now.keys.includes('Shift_L');
      }, 10000);

      // Chromium and its helpers, not the driver that holds the socket.
      const browser = descendants(supporter.child.pid);
      assert.ok(browser.length > 0, 'the supporter\'s Chromium processes');
      for (const pid of browser) {
        try { process.kill(pid, signal); } catch { /* gone meanwhile */ }
      }
      const since = Date.now();
      let releasedAfter = null;

      let last = null;
      await w.xw.waitFor('everything released on the host', () => {
        last = held(env);
        return last.buttons.length === 0 && last.keys.length === 0;
      }, DEADLINE_MS).then(() => { releasedAfter = Date.now() - since; }).catch((e) => assert.fail(`${e.message}: still held ${JSON.stringify(last)}`));
      await w.waitForPage(host, 'the host back to waiting', w.isReady,
                          DEADLINE_MS - (Date.now() - since));
      await supporter.event('the host\'s BYE through signaling', (e) => e.type === 'host-bye',
                            Math.max(1000, DEADLINE_MS - (Date.now() - since)));
      assert.match(host.logText(), /Conductor::OnPeerDisconnected/);
      t.diagnostic(`released ${releasedAfter} ms after the browser was ${how}`);
      await supporter.kill();
    });
  }
});
