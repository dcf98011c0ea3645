'use strict';
// The network between the host and the signaling server is cut during a
// live session and restored. The server runs in a network namespace made
// here, joined to this one by a veth pair on a private /30; the cut takes
// the server's end of the pair down, so the host's packets vanish without
// an answer (no reset, no unreachable) and only its ping watchdog can tell.
// Run directly (not under `node --test`) so that it can skip (77) when it
// may not make namespaces.

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { describe, it, before, after } = require('node:test');
const w = require('./fault_world');

if (process.getuid() !== 0) {
  process.stderr.write('network namespaces need root: skipped\n');
  process.exit(77);
}

const PING_INTERVAL = 1000;
const PING_TIMEOUT = 1000;

// Unique per run: namespace, interface names (at most 15 characters) and
// one /30 of 10.213.0.0/16.
const tag = crypto.randomBytes(3).toString('hex');
const NS = `dhfault-${process.pid}-${tag}`;
const VETH_HOST = `dhf${tag}h`;
const VETH_SERVER = `dhf${tag}s`;
const block = crypto.randomInt(0, 16384) * 4;
const NET = `10.213.${block >> 8}.${block & 255}`;
const HOST_IP = `10.213.${block >> 8}.${(block & 255) + 1}`;
const SERVER_IP = `10.213.${block >> 8}.${(block & 255) + 2}`;

const ipCmd = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] });
const inNs = (...args) => ipCmd('netns', 'exec', NS, ...args);

function makeNetwork() {
  ipCmd('netns', 'add', NS);
  ipCmd('link', 'add', VETH_HOST, 'type', 'veth', 'peer', 'name', VETH_SERVER);
  ipCmd('link', 'set', VETH_SERVER, 'netns', NS);
  ipCmd('addr', 'add', `${HOST_IP}/30`, 'dev', VETH_HOST);
  ipCmd('link', 'set', VETH_HOST, 'up');
  inNs('ip', 'addr', 'add', `${SERVER_IP}/30`, 'dev', VETH_SERVER);
  inNs('ip', 'link', 'set', VETH_SERVER, 'up');
  inNs('ip', 'link', 'set', 'lo', 'up');
}

// Whatever of it exists: processes in the namespace, the namespace (with
// the server's end of the pair), the host's end. Safe to call twice.
function removeNetwork() {
  let pids = [];
  try {
    pids = String(ipCmd('netns', 'pids', NS)).split('\n').filter(Boolean).map(Number);
  } catch { /* no namespace */ }
  for (const pid of pids) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
  for (const args of [['netns', 'del', NS], ['link', 'del', VETH_HOST]]) {
    try { ipCmd(...args); } catch { /* not there */ }
  }
}
process.on('exit', removeNetwork);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(1));

// The bundled server inside the namespace, on SERVER_IP.
function startServerInNs(certs) {
  const child = spawn('ip', ['netns', 'exec', NS, process.execPath, w.h.SERVER_JS,
                             '--port', '0', '--host', SERVER_IP, '--cert', certs.cert,
                             '--key', certs.key, '--ping-interval', String(PING_INTERVAL),
                             '--ping-timeout', String(PING_TIMEOUT)],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  const server = { child, stdout: '', stderr: '' };
  server.exited = new Promise((r) => child.on('exit', (code) => r(code)));
  child.stderr.on('data', (d) => { server.stderr += d; });
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      server.stdout += d;
      const m = /^listening (\d+)\n/.exec(server.stdout);
      if (m && !server.port) {
        server.port = Number(m[1]);
        resolve(server);
      }
    });
    server.exited.then((code) => reject(new Error(`server exited with ${code}: ${server.stderr}`)));
  });
}

describe('the network to the server cut and restored', { timeout: 180000 }, () => {
  let world;
  let server;
  let host;
  const supporters = [];
  const skip = w.missing();

  before(async () => {
    if (skip) return;
    makeNetwork();
    world = await w.startWorld([SERVER_IP]);
    server = await startServerInNs(world.certs);
    host = await w.startHost({ x: world.x, tmp: world.tmp, address: SERVER_IP,
                               port: server.port, ca: world.certs.ca });
  });

  after(async () => {
    for (const s of supporters) await s.kill();
    if (host) await host.kill();
    if (server && server.child.exitCode === null) {
      server.child.kill('SIGTERM');
      await Promise.race([server.exited, w.sleep(5000)]);
    }
    removeNetwork();
    await w.xw.stopAll();
    if (world) {
      world.certs.cleanup();
      fs.rmSync(world.tmp, { recursive: true, force: true });
    }
  });

  it('shows the loss, signs in again with its own room once the link is back, and a supporter ' +
     'gets the screen', async (t) => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    t.diagnostic(`namespace ${NS}, ${NET}/30, server ${SERVER_IP}:${server.port}`);
    const url = `https://${SERVER_IP}:${server.port}`;
    const supporter = await w.liveSession(host, url, world.certs.ca, supporters);
    const room1 = (await host.page.state()).room;

    inNs('ip', 'link', 'set', VETH_SERVER, 'down');
    const cutAt = Date.now();
    // The session's media do not pass the server: it goes on, and the
    // window says the server connection is lost.
    const offline = await w.waitForPage(host, 'the page to show the lost server', (s) =>
      s.state === 'session' && s.session && s.room === '' &&
      /connection to the server was lost/i.test(s.hint),
    PING_INTERVAL + PING_TIMEOUT + 15000);
    t.diagnostic(`cut noticed after ${Date.now() - cutAt} ms: "${offline.hint}"`);
    await supporter.kill();
    // The person ends the session the cut left running.
    await host.page.evaluate(`document.getElementById('end-session').click()`);
    // Still cut a while later: the page keeps saying so (reconnecting
    // attempts go nowhere).
    await w.sleep(6000);
    const still = await host.page.state();
    assert.ok(['connecting', 'disconnected'].includes(still.state) && still.room === '',
              JSON.stringify(still));

    inNs('ip', 'link', 'set', VETH_SERVER, 'up');
    const restoredAt = Date.now();
    const back = await w.waitForPage(host, 'Ready again once the link is back', w.isReady, 45000);
    t.diagnostic(`signed in again ${Date.now() - restoredAt} ms after the link came back`);
    // The server kept the room for its dropped host (--resume-grace, 60 s),
    // which asks for it with the room's key.
    assert.equal(back.room, room1, 'its own room again');
    await w.liveSession(host, url, world.certs.ca, supporters);
  });
});
