'use strict';
// The real host without a server in its environment, as the menu entry
// starts it: with no configuration it says, in its window and on stderr,
// that no server is set and where to set one; with the user's configuration
// file (~/.config/deskhelp/deskhelp.conf) naming the server, its port and
// its CA, it signs in and shows its room id.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const w = require('./faults/fault_world');

describe('the host\'s configuration file', { timeout: 240000 }, () => {
  const f = { skip: w.missing() };
  before(async () => {
    if (f.skip) return;
    f.world = await w.startWorld();
    f.server = await w.h.startServer(f.world.certs);
  });
  after(async () => {
    if (f.host) await f.host.kill();
    if (f.server) await f.server.stop();
    await w.xw.stopAll();
    if (f.world) {
      f.world.certs.cleanup();
      fs.rmSync(f.world.tmp, { recursive: true, force: true });
    }
  });

  // The host with none of the signaling settings in its environment and
  // `home` as HOME.
  const startHost = (home) => {
    fs.mkdirSync(home, { recursive: true });
    return w.startHost({ x: f.world.x, tmp: f.world.tmp, address: null, env: { HOME: home } });
  };

  it('says in the window and on stderr that no server is set, and where to set it', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const home = path.join(f.world.tmp, 'home-unset');
    f.host = await startHost(home);
    const userFile = path.join(home, '.config', 'deskhelp', 'deskhelp.conf');
    const shown = await w.waitForPage(f.host, 'the window to say no server is set',
                                      (p) => p.state === 'no-server', 30000);
    assert.equal(shown.title, 'No server set');
    assert.equal(shown.hint, 'Set server = wss://HOST in /etc/deskhelp/deskhelp.conf for ' +
                             'everyone, or in ~/.config/deskhelp/deskhelp.conf for you.');
    assert.equal(shown.room, '');
    assert.match(f.host.child.err, /ERROR: No signaling server is set\. Set server = wss:\/\/HOST/);
    assert.ok(f.host.child.err.includes(userFile), f.host.child.err);
    await f.host.kill();
    f.host = null;
  });

  it('reaches the server its user\'s file names, trusting the CA it names', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const home = path.join(f.world.tmp, 'home-set');
    const conf = path.join(home, '.config', 'deskhelp', 'deskhelp.conf');
    fs.mkdirSync(path.dirname(conf), { recursive: true });
    fs.writeFileSync(conf, `# the help desk's server\nserver = wss://localhost\n` +
                           `port = ${f.server.port}\nca_file = ${f.world.certs.ca}\n`);
    f.host = await startHost(home);
    const shown = await w.waitForPage(f.host, 'the host signed in', w.isReady, 60000);
    assert.match(shown.room, /^\d{10}$/);
    assert.doesNotMatch(f.host.child.err, /No signaling server is set|WARNING: .*deskhelp\.conf/);
  });
});
