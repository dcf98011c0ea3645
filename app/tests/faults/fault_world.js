'use strict';
// What the fault tests share: the real host (build/deskhelp) on an Xvfb of
// its own with openbox, its window's page read over Chromium's remote
// debugging port (plain DevTools calls over a WebSocket), a supporter in
// headless Chromium through the bundled signaling server
// (tools/supporter/session_driver.js), and a live session between them.
//
// DESKHELP_BUILD_DIR: the build holding deskhelp and ui.qz (default build/).

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');
const xw = require('../../../tools/signaling-server/tests/console/x_world');
const h = require('../../../tools/signaling-server/tests/harness');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const BUILD = process.env.DESKHELP_BUILD_DIR || path.join(ROOT, 'build');
const BROWSER = process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium';
const SESSION_DRIVER = path.join(ROOT, 'tools', 'supporter', 'session_driver.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function missing() {
  for (const f of ['deskhelp', 'ui.qz'])
    if (!fs.existsSync(path.join(BUILD, f))) return `no ${f} in ${BUILD}`;
  return '';
}

const freePort = () => new Promise((resolve, reject) => {
  const s = net.createServer();
  s.once('error', reject);
  s.listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});

// ---- processes, found by a marker in their environment -------------------

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'latin1');
  } catch {
    return null;
  }
}

// Live processes (zombies excluded) whose environment holds `marker`:
// { pid, ppid, cmd }. Children inherit the environment, so this finds
// whatever the host started, wherever it was re-parented.
function processesMarked(marker) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    const env = readProc(name, 'environ');
    if (!env || !env.split('\0').includes(marker)) continue;
    const stat = readProc(name, 'stat');
    if (!stat) continue;
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields[0] === 'Z' || fields[0] === 'X') continue;
    const cmd = (readProc(name, 'cmdline') || '').split('\0').join(' ').trim();
    found.push({ pid: Number(name), ppid: Number(fields[1]), cmd });
  }
  return found;
}

// ---- the host's page over the remote debugging port ----------------------

// Evaluates expressions in the host window's page (https://deskhelp/...).
class HostPage {
  constructor(port) {
    this.port = port;
    this.ws = null;
    this.nextId = 1;
    this.pending = new Map();
  }

  async connect() {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) return;
    const res = await fetch(`http://127.0.0.1:${this.port}/json/list`);
    const targets = await res.json();
    const page = targets.find((t) => t.type === 'page' && t.url.startsWith('https://deskhelp/'));
    if (!page) throw new Error(`no host page among ${targets.map((t) => t.url).join(', ')}`);
    const ws = new WebSocket(page.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    ws.on('message', (data) => {
      const msg = JSON.parse(String(data));
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(msg.error.message));
      else p.resolve(msg.result);
    });
    ws.on('close', () => {
      for (const p of this.pending.values()) p.reject(new Error('DevTools connection closed'));
      this.pending.clear();
    });
    ws.on('error', () => {});
    this.ws = ws;
  }

  // One DevTools call on the page's target, e.g. ('Page.reload', {}).
  async send(method, params = {}) {
    await this.connect();
    const id = this.nextId++;
    const reply = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.ws.send(JSON.stringify({ id, method, params }));
    return reply;
  }

  async evaluate(expression) {
    const result = await this.send('Runtime.evaluate', { expression, returnByValue: true });
    if (result.exceptionDetails) throw new Error(JSON.stringify(result.exceptionDetails));
    return result.result.value;
  }

  // What the window shows: the status's state, title and hint, the room id
  // as shown, which view is visible, and whether a request is open.
  state() {
    return this.evaluate(`(() => {
      const $ = (id) => document.getElementById(id);
      return { state: $('status').dataset.state, title: $('status-title').textContent,
               hint: $('status-hint').textContent, room: $('room-id').textContent.replace(/\\s/g, ''),
               session: !$('session').hidden, waiting: !$('waiting').hidden,
               request: !$('access-layer').hidden };
    })()`);
  }

  close() {
    if (this.ws) this.ws.terminate();
    this.ws = null;
  }
}

// ---- the host ------------------------------------------------------------

// Starts build/deskhelp in its own process group on `x`, against the server
// at wss://`address`:`port` (none set when `address` is null; `env` adds to
// or replaces the environment). Resolves with the host once its page answers.
async function startHost({ x, tmp, address, port, ca, env = {} }) {
  const work = fs.mkdtempSync(path.join(tmp, 'host-'));
  fs.copyFileSync(path.join(BUILD, 'ui.qz'), path.join(work, 'ui.qz'));
  const debugPort = await freePort();
  const marker = `DESKHELP_FAULT_TEST=${process.pid}-${path.basename(work)}`;
  const [markName, markValue] = marker.split('=');
  const log = path.join(work, 'host.log');
  const hostEnv = () => {
    const e = { ...x.env, DESKHELP_SIGNALING_URL: `wss://${address}`,
                DESKHELP_SIGNALING_PORT: String(port), SSL_CERT_FILE: ca, DESKHELP_BROWSER: BROWSER,
                HOME: tmp, DESKHELP_LOG_FILE: log, DESKHELP_REMOTE_DEBUGGING: String(debugPort),
                DESKHELP_RTC_LOOPBACK: '1', [markName]: markValue, ...env };
    if (address === null) {
      for (const name of ['DESKHELP_SIGNALING_URL', 'DESKHELP_SIGNALING_PORT', 'SSL_CERT_FILE'])
        if (!(name in env)) delete e[name];
    }
    // The host's configuration and its record of sessions are the test's
    // (under HOME) unless it says otherwise.
    for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME']) {
      delete e[name];
      if (name in env) e[name] = env[name];
    }
    return e;
  };
  const child = xw.start(path.join(BUILD, 'deskhelp'), [], {
    cwd: work,
    detached: true,
    env: hostEnv(),
  });
  const host = {
    child, marker, log, page: new HostPage(debugPort),
    processes: () => processesMarked(marker),
    logText: () => fs.readFileSync(log, 'utf8'),
    // Kills whatever of the host is left (the test's own processes only).
    async kill() {
      host.page.close();
      for (const p of processesMarked(marker)) {
        try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
      }
    },
  };
  await xw.waitFor('the host page over the debugging port', async () => {
    if (child.exitCode !== null) throw new Error(`host exited with ${child.exitCode}: ${child.err}`);
    try {
      return (await host.page.state()).state !== undefined;
    } catch {
      return false;
    }
  }, 60000, 250);
  return host;
}

// Waits until the page's state passes `check`; the last one seen goes into
// the failure.
async function waitForPage(host, what, check, ms = 30000) {
  let last = null;
  try {
    return await xw.waitFor(what, async () => {
      last = await host.page.state().catch((e) => ({ error: String(e) }));
      return check(last) ? last : null;
    }, ms, 200);
  } catch (e) {
    throw new Error(`${e.message}; the page shows ${JSON.stringify(last)}`);
  }
}

const isReady = (s) => s.state === 'signed-in' && s.title === 'Ready' && /^\d{10}$/.test(s.room) &&
  s.waiting && !s.session;

// ---- the supporter -------------------------------------------------------

// session_driver.js in its own process group (it and its Chromium can be
// killed together), spoken to in JSON lines.
function startSupporter(serverUrl, ca) {
  const child = spawn(process.execPath, [SESSION_DRIVER], {
    detached: true, stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, DESKHELP_SIGNALING: serverUrl, NODE_EXTRA_CA_CERTS: ca,
           DESKHELP_BROWSER: BROWSER },
  });
  const s = { child, events: [], err: '', nextId: 1, pending: new Map() };
  s.exited = new Promise((r) => child.on('exit', (code, sig) => r({ code, sig })));
  let buffer = '';
  child.stdout.on('data', (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      let msg;
      try { msg = JSON.parse(line); } catch { continue; }
      if (msg.event) {
        s.events.push(msg.event);
      } else if (s.pending.has(msg.id)) {
        const p = s.pending.get(msg.id);
        s.pending.delete(msg.id);
        if ('error' in msg) p.reject(new Error(msg.error));
        else p.resolve(msg.result);
      }
    }
  });
  child.stderr.on('data', (d) => { s.err += d; });
  child.stdin.on('error', () => {});
  s.call = (cmd, arg) => {
    const id = s.nextId++;
    child.stdin.write(JSON.stringify({ id, cmd, arg }) + '\n');
    return new Promise((resolve, reject) => {
      s.pending.set(id, { resolve, reject });
      s.exited.then(() => reject(new Error(`supporter exited during ${cmd}: ${s.err}`)));
    });
  };
  s.event = (what, pred, ms = 30000) => xw.waitFor(what, () => {
    const fatal = s.events.find((e) => e.type === 'fatal');
    if (fatal) throw new Error(`supporter failed: ${fatal.text}`);
    return s.events.find(pred);
  }, ms);
  // The driver and its Chromium, at once.
  s.kill = async () => {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    await s.exited;
  };
  return s;
}

// A supporter joins the room the host's page shows, the host's user allows
// it on the page, and the session runs: video decoded, the data channel
// open, the page showing the session. Returns the supporter. `start` is the
// supporter's options (its ICE servers default to what the server sent).
async function liveSession(host, serverUrl, ca, supporters, start = { loopbackOnly: true }) {
  const shown = await waitForPage(host, 'the host to be Ready', isReady, 60000);
  const s = startSupporter(serverUrl, ca);
  supporters.push(s);
  await s.event('the supporter page', (e) => e.type === 'ready', 60000);
  const joined = await s.call('join', { room: shown.room, name: 'Sam Supporter' });
  assert.equal(joined && joined.ok, true, `join refused: ${JSON.stringify(joined)}`);
  await waitForPage(host, 'the access request on the page', (p) => p.request);
  await host.page.evaluate(`document.getElementById('grant').click()`);
  await s.event('access granted', (e) => e.type === 'granted');
  await s.call('start', start);
  await s.event('the data channel open', (e) => e.type === 'dc-state' && e.state === 'open', 60000);
  let stats = null;
  await xw.waitFor('video decoded by the supporter', async () => {
    stats = await s.call('stats');
    return stats.framesDecoded > 0 && stats.videoWidth > 0;
  }, 60000, 250).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(stats)}`); });
  await waitForPage(host, 'the session on the page',
                    (p) => p.state === 'session' && p.session && !p.waiting);
  return s;
}

// An Xvfb with openbox, certificates, a scratch folder: the common ground.
async function startWorld(certNames = []) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-faults-'));
  const x = await xw.startX(tmp, 1024, 768);
  xw.start('openbox', ['--sm-disable'], { env: x.env });
  const certs = h.makeCerts(certNames);
  return { tmp, x, certs };
}

// The usual ground for one test file: world, the bundled server on
// loopback (with `serverArgs`), and the host (with `hostEnv` in its
// environment) signed in to it. `setUp` and `tearDown` go to before() and
// after(); `w.skip` says why nothing runs.
function hostOnLoopback(serverArgs = [], hostEnv = {}) {
  const w = { skip: missing(), supporters: [], serverArgs };
  w.setUp = async () => {
    if (w.skip) return;
    w.world = await startWorld();
    w.server = await h.startServer(w.world.certs, serverArgs);
    w.host = await startHost({ x: w.world.x, tmp: w.world.tmp, address: 'localhost',
                               port: w.server.port, ca: w.world.certs.ca, env: hostEnv });
  };
  w.tearDown = async () => {
    for (const s of w.supporters) await s.kill();
    if (w.host) await w.host.kill();
    if (w.server) {
      w.server.child.kill('SIGCONT');
      await w.server.stop();
    }
    await xw.stopAll();
    if (w.world) {
      w.world.certs.cleanup();
      fs.rmSync(w.world.tmp, { recursive: true, force: true });
    }
  };
  w.url = () => `https://localhost:${w.server.port}`;
  w.session = (start) => liveSession(w.host, w.url(), w.world.certs.ca, w.supporters, start);
  return w;
}

// The supporter hears that the host is gone: a BYE, the room closed, or its
// peer connection failing.
const hostGone = (e) => e.type === 'host-bye' || e.type === 'room-closed' ||
  (e.type === 'pc-state' && ['disconnected', 'failed', 'closed'].includes(e.state));

module.exports = { BUILD, missing, hostOnLoopback, hostGone, freePort, sleep, processesMarked, startHost, waitForPage,
                   isReady, startSupporter, liveSession, startWorld, xw, h };
