'use strict';
// Per-client TURN credentials (--turn-secret-file) against a real coturn of
// the test's own (use-auth-secret) on loopback: each client gets its own,
// Chromium gathers a relay candidate with it until it expires and is
// refused after, and altered ones are refused. Also the settings the
// server refuses to start with.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { chromium } = require('playwright-core');
const h = require('./harness');

const BROWSER = process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium';
const TURNSERVER = ['/usr/bin/turnserver', '/usr/sbin/turnserver'].find((p) => fs.existsSync(p)) || 'turnserver';
// Short, so the test sees the expiry; long enough that the gathering
// before it never comes late.
const TTL_S = 6;

// Whether something answers a STUN binding request on 127.0.0.1:port.
function stunAnswers(port) {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    const request = Buffer.alloc(20);
    request.writeUInt16BE(0x0001, 0);
    request.writeUInt32BE(0x2112a442, 4);
    crypto.randomBytes(12).copy(request, 8);
    const timer = setTimeout(() => { s.close(); resolve(false); }, 300);
    s.on('message', (m) => {
      clearTimeout(timer);
      s.close();
      resolve(m.readUInt16BE(0) === 0x0101 && m.subarray(8, 20).equals(request.subarray(8, 20)));
    });
    s.on('error', () => { clearTimeout(timer); s.close(); resolve(false); });
    s.send(request, port, '127.0.0.1');
  });
}

// coturn with only use-auth-secret, its secret and realm besides where to
// listen and relay, from a configuration file of its own; no user
// database, no CLI, no TLS.
async function startCoturn(dir, secret) {
  const port = await h.freePort();
  const minPort = 49152 + crypto.randomInt(0, 15000);
  const conf = path.join(dir, 'turnserver.conf');
  fs.writeFileSync(conf, [
    'listening-ip=127.0.0.1', `listening-port=${port}`, 'relay-ip=127.0.0.1',
    `min-port=${minPort}`, `max-port=${minPort + 200}`,
    'use-auth-secret', `static-auth-secret=${secret}`, 'realm=deskhelp.test',
    'no-cli', 'no-tls', 'no-dtls', 'simple-log', 'log-file=stdout',
    `userdb=${path.join(dir, 'turndb')}`, `pidfile=${path.join(dir, 'turnserver.pid')}`, '',
  ].join('\n'), { mode: 0o600 });
  const child = spawn(TURNSERVER, ['-c', conf], { stdio: ['ignore', 'pipe', 'pipe'] });
  const turn = { port, child, log: '', exited: new Promise((r) => child.on('exit', r)) };
  child.stdout.on('data', (d) => { turn.log += d; });
  child.stderr.on('data', (d) => { turn.log += d; });
  const deadline = Date.now() + 20000;
  while (!await stunAnswers(port)) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`coturn did not start: ${turn.log}`);
    }
  }
  turn.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await turn.exited;
  };
  return turn;
}

describe('TURN credentials from a shared secret, checked by coturn', { timeout: 120000 }, () => {
  let dir;
  let certs;
  let turn;
  let server;
  let browser;
  let page;
  const secret = crypto.randomBytes(24).toString('hex');
  const sockets = [];

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-turn-'));
    certs = h.makeCerts();
    const secretFile = path.join(dir, 'turn-secret');
    fs.writeFileSync(secretFile, `${secret}\n`, { mode: 0o600 });
    turn = await startCoturn(dir, secret);
    server = await h.startServer(certs, [
      '--servers', JSON.stringify({ urls: [`turn:127.0.0.1:${turn.port}?transport=udp`] }),
      '--turn-secret-file', secretFile, '--turn-ttl', String(TTL_S), '--trace']);
    browser = await chromium.launch({ executablePath: BROWSER, headless: true, args: ['--no-sandbox'] });
    page = await browser.newPage();
  });
  after(async () => {
    for (const s of sockets) s.close();
    if (browser) await browser.close();
    if (server) await server.stop();
    if (turn) await turn.stop();
    if (certs) certs.cleanup();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  const connect = async () => {
    const s = await h.connect(server, certs);
    sockets.push(s);
    return s;
  };
  const client = async () => (await connect()).servers;
  // The last "servers" a socket was sent.
  const latest = (s) => s.received.filter(([e]) => e === 'servers').pop()[1];

  // Chromium gathers with `entry` (the server's field names) for relay
  // candidates only, until gathering completes: { relay, errors }.
  const gather = (entry) => page.evaluate(async ({ urls, username, password }) => {
    const pc = new RTCPeerConnection({ iceServers: [{ urls, username, credential: password }],
      iceTransportPolicy: 'relay' });
    const relay = [];
    const errors = [];
    pc.onicecandidateerror = (e) => errors.push(e.errorCode);
    pc.onicecandidate = (e) => {
      if (e.candidate && / typ relay /.test(e.candidate.candidate)) relay.push(e.candidate.candidate);
    };
    const complete = new Promise((resolve) => {
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
    });
    pc.createDataChannel('probe');
    await pc.setLocalDescription(await pc.createOffer());
    await complete;
    pc.close();
    return { relay, errors };
  }, entry);

  const expiryOf = (entry) => Number(entry.username.split(':')[0]);

  async function accepted(entry, what) {
    const r = await gather(entry);
    const late = Date.now() / 1000 >= expiryOf(entry) ? ' (it had expired meanwhile: the machine is too slow)' : '';
    assert.ok(r.relay.length > 0 && r.errors.length === 0,
        `${what}: coturn refused it${late}: ${JSON.stringify(r)}\n${turn.log.slice(-2000)}`);
  }
  async function refused(entry, what) {
    const r = await gather(entry);
    assert.equal(r.relay.length, 0, `${what}: coturn relayed with it: ${JSON.stringify(r)}`);
    assert.ok(r.errors.includes(401), `${what}: not refused as unauthorized: ${JSON.stringify(r)}`);
  }

  it('gives each client its own credential, good until it expires and refused after', async () => {
    const url = `turn:127.0.0.1:${turn.port}?transport=udp`;
    const before = Math.floor(Date.now() / 1000);
    const sa = await connect();
    const a = sa.servers;
    const b = await client();
    const after = Math.floor(Date.now() / 1000);
    for (const e of [a, b]) {
      assert.deepEqual(Object.keys(e).sort(), ['password', 'urls', 'username']);
      assert.deepEqual(e.urls, [url]);
      assert.match(e.username, /^\d+:[A-Za-z0-9_-]{22}$/);
      assert.ok(expiryOf(e) >= before + TTL_S && expiryOf(e) <= after + TTL_S, `expiry of ${e.username}`);
    }
    assert.notEqual(a.username, b.username);
    assert.notEqual(a.password, b.password);

    await accepted(a, 'first client');
    await accepted(b, 'second client');

    // Altered credentials, tried while the real ones are still good.
    const [expiry, random] = a.username.split(':');
    const flip = (text, i) => text.slice(0, i) + (text[i] === 'A' ? 'B' : 'A') + text.slice(i + 1);
    const otherSecret = (u) => crypto.createHmac('sha1', 'not the secret').update(u).digest('base64');
    const later = `${Number(expiry) + 3600}:${random}`;
    const forged = [
      ['another client\'s password', { ...a, password: b.password }],
      ['the expiry moved later', { ...a, username: later }],
      ['one character of the password changed', { ...a, password: flip(a.password, 3) }],
      ['one character of the username changed', { ...a, username: flip(a.username, a.username.length - 1) }],
      ['signed with another secret', { ...a, username: later, password: otherSecret(later) }],
    ];
    for (const [what, entry] of forged) await refused(entry, what);
    assert.ok(Date.now() / 1000 < expiryOf(a), 'the forged cases ran past the expiry: too slow to tell');

    // coturn reads the same clock: once it has passed the expiry second,
    // both are refused.
    const last = Math.max(expiryOf(a), expiryOf(b));
    while (Date.now() / 1000 < last + 1) await h.sleep(100);
    await refused(a, 'first client after its expiry');
    await refused(b, 'second client after its expiry');
    // A client connecting now gets a fresh one that works, and one that
    // stayed connected has been sent a renewed one meanwhile.
    await accepted(await client(), 'a client connecting after the expiry');
    const renewed = latest(sa);
    assert.ok(expiryOf(renewed) > expiryOf(a) && renewed.username !== a.username, JSON.stringify(renewed));
    await accepted(renewed, 'the renewed credential of the first client');

    // Many clients, never the same username twice.
    const many = await Promise.all(Array.from({ length: 30 }, () => client()));
    assert.equal(new Set(many.map((e) => e.username)).size, many.length);

    // Neither the secret nor any credential reaches the log, --trace on.
    const out = server.stdout + server.stderr;
    for (const e of [a, b, ...many]) {
      assert.ok(!out.includes(e.password), 'a TURN password was logged');
      assert.ok(!out.includes(e.username.split(':')[1]), 'a TURN username was logged');
    }
    assert.ok(!out.includes(secret), 'the TURN secret was logged');
    assert.match(server.stderr, /credentials=per client, valid 6 s/);
  });
});

describe('TURN secret settings the server refuses', () => {
  let dir;
  let certs;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-turn-args-'));
    certs = h.makeCerts();
    fs.writeFileSync(path.join(dir, 'secret'), 'abc\n', { mode: 0o600 });
    fs.writeFileSync(path.join(dir, 'empty'), '\nabc\n', { mode: 0o600 });
  });
  after(() => {
    certs.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const run = (args) => new Promise((resolve) => {
    const child = spawn(process.execPath, [h.SERVER_JS, '--port', '0', '--cert', certs.cert, '--key', certs.key,
      ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let started = false;
    child.stdout.on('data', (d) => {
      out += d;
      if (!started && /^listening \d+/m.test(out)) {
        started = true;
        child.kill('SIGTERM');
      }
    });
    child.stderr.on('data', (d) => { out += d; });
    child.on('exit', (code) => resolve({ code, started, out }));
  });
  const turnUrl = (extra = {}) => JSON.stringify({ urls: ['turn:127.0.0.1:3478'], ...extra });
  const secretFile = () => path.join(dir, 'secret');

  // [what, arguments, the error it must give]
  const cases = [
    ['a secret beside a static password',
     () => ['--servers', turnUrl({ username: 'u', password: 'p' }), '--turn-secret-file', secretFile()],
     /remove "username" and "password"/],
    ['a secret beside a static username',
     () => ['--servers', turnUrl({ username: 'u' }), '--turn-secret-file', secretFile()],
     /remove "username" and "password"/],
    ['a secret without a TURN URL', () => ['--turn-secret-file', secretFile()],
     /--turn-secret-file needs a turn: or turns: URL/],
    ['a secret file whose first line is empty',
     () => ['--servers', turnUrl(), '--turn-secret-file', path.join(dir, 'empty')], /first line .* is empty/],
    ['a secret file that is not there',
     () => ['--servers', turnUrl(), '--turn-secret-file', path.join(dir, 'none')], /cannot read .*ENOENT/],
    ['the secret on the command line', () => ['--servers', turnUrl(), '--turn-secret', 'abc'], /unknown option/],
    ['--turn-ttl without a secret', () => ['--servers', turnUrl({ username: 'u', password: 'p' }), '--turn-ttl', '60'],
     /--turn-ttl needs --turn-secret-file/],
    ...['0', '-5', '1.5', 'abc', String(7 * 24 * 3600 + 1)].map((v) => [`--turn-ttl ${v}`,
      () => ['--servers', turnUrl(), '--turn-secret-file', secretFile(), '--turn-ttl', v], /bad --turn-ttl/]),
    // Without a secret, a TURN URL still needs static credentials.
    ['the TURN URL that has neither credentials nor a secret', () => ['--servers', turnUrl()], null],
  ];
  for (const [what, args, error] of cases) {
    it(`${error ? 'refuses' : 'starts without'} ${what}`, async () => {
      const r = await run(args());
      if (error) {
        assert.equal(r.code, 2, r.out);
        assert.match(r.out, error);
      } else {
        // It starts, but leaves the URL out with a warning.
        assert.ok(r.started, r.out);
        assert.match(r.out, /skipped "turn:127.0.0.1:3478": a TURN URL without username and password/);
      }
    });
  }
});
