'use strict';
// The operator's session record (--session-record) against real server
// processes over TLS: every event of whole sessions in order, with the
// supporter's name and address, and none of the secrets the test sent;
// the same across two processes sharing Redis; and the file's checks
// (mode 0600, no symbolic link).

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after, afterEach } = require('node:test');
const h = require('./harness');

const LOOPBACK = /^(::ffff:127\.0\.0\.1|127\.0\.0\.1|::1)$/;
const NAME = 'Sam from IT';

// The record's lines, parsed.
const readRecord = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '')
    .split('\n').filter(Boolean).map((l) => JSON.parse(l));

// Waits until the record has lines for `room` whose events begin with
// `events`; returns those lines. Fails with what it has after `ms`.
async function recorded(file, room, events, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const lines = readRecord(file).filter((l) => l.room === room);
    if (lines.length >= events.length) {
      assert.deepEqual(lines.map((l) => l.event), events, `record of room ${room}`);
      return lines;
    }
    if (Date.now() > end) {
      assert.deepEqual(lines.map((l) => l.event), events, `record of room ${room} after ${ms} ms`);
    }
    await h.sleep(50);
  }
}

// Checks the fields every line has, and the supporter's on those about it.
function checkLines(lines, { name = NAME } = {}) {
  for (const l of lines) {
    assert.match(l.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/, JSON.stringify(l));
    assert.ok(Math.abs(Date.parse(l.time) - Date.now()) < 120000, JSON.stringify(l));
    if (l.event.startsWith('room_')) {
      assert.match(l.host_address, LOOPBACK, JSON.stringify(l));
    } else {
      assert.equal(l.name, name, JSON.stringify(l));
      assert.match(l.address, LOOPBACK, JSON.stringify(l));
    }
    if (l.event === 'session_end') assert.ok(typeof l.duration_s === 'number' && l.duration_s >= 0, JSON.stringify(l));
  }
  // Times never go back.
  for (let i = 1; i < lines.length; i++) assert.ok(lines[i].time >= lines[i - 1].time, 'times out of order');
}

const pick = (lines, keys) => lines.map((l) => Object.fromEntries(keys.filter((k) => k in l).map((k) => [k, l[k]])));

describe('session record', { timeout: 120000 }, () => {
  let certs;
  let dir;
  let server;
  let recordFile;
  const secret = crypto.randomBytes(24).toString('hex');
  const sockets = [];
  const track = (s) => {
    sockets.push(s);
    return s;
  };
  // Everything secret the test sends or is sent, to look for in the record.
  const secrets = [secret];
  const connect = async () => {
    const s = track(await h.connect(server, certs));
    secrets.push(s.servers.password);
    return s;
  };
  const host = async () => {
    const socket = await connect();
    const key = h.next(socket, 'roomKey');
    const room = await h.ack(socket, 'createRoom', '');
    secrets.push((await key)[0]);
    return { socket, room };
  };
  // A supporter whose request the host `hh` has been shown.
  const asking = async (hh, s) => {
    const requested = h.next(hh.socket, 'requestAccess');
    assert.deepEqual(await h.ack(s, 'joinRoom', hh.room, NAME), { ok: true, room: hh.room });
    assert.deepEqual(await requested, [NAME]);
    return s;
  };
  const grant = async (hh, s) => {
    const granted = h.next(s, 'accessGranted');
    hh.socket.emit('grantAccess', '');
    await granted;
  };
  // Texts that look like what a session relays, each with a secret in it.
  const relayed = () => {
    const text = JSON.stringify({ type: 'offer', sdp: `v=0\r\na=ice-pwd:${crypto.randomBytes(12).toString('hex')}\r\n` +
      `a=fingerprint:sha-256 ${crypto.randomBytes(8).toString('hex')}\r\n` });
    secrets.push(text, JSON.parse(text).sdp.split('\r\n')[1]);
    return text;
  };

  before(async () => {
    certs = h.makeCerts();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-record-'));
    recordFile = path.join(dir, 'sessions.jsonl');
    const secretFile = path.join(dir, 'turn-secret');
    fs.writeFileSync(secretFile, `${secret}\n`, { mode: 0o600 });
    server = await h.startServer(certs, ['--session-record', recordFile, '--request-timeout', '3000',
      '--servers', JSON.stringify({ urls: ['turn:127.0.0.1:3478'] }), '--turn-secret-file', secretFile, '--trace']);
  });
  after(async () => {
    for (const s of sockets.splice(0)) s.close();
    if (server) await server.stop();
    certs.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  afterEach(() => assert.ok(server.alive(), `server died: ${server.stderr}`));

  it('has every event of whole sessions in order, and nothing secret', async () => {
    const hh = await host();
    const s = await asking(hh, await connect());
    await grant(hh, s);
    // The host's control state: a repeat is not recorded again; a
    // non-boolean, and one from the supporter, are refused.
    hh.socket.emit('controlState', true);
    hh.socket.emit('controlState', 'false');
    s.emit('controlState', false);
    hh.socket.emit('controlState', true);
    hh.socket.emit('controlState', false);
    // A session's texts both ways.
    const got = h.next(hh.socket, 'message');
    assert.deepEqual(await h.ack(s, 'message', relayed()), { ok: true });
    await got;
    const back = h.next(s, 'message');
    hh.socket.emit('message', relayed());
    await back;
    hh.socket.emit('controlState', true);
    const bye = h.next(s, 'message');
    hh.socket.emit('message', 'BYE');
    assert.deepEqual(await bye, ['BYE']);
    // After the session, control states are refused.
    hh.socket.emit('controlState', false);

    // Denied; withdrawn (left); granted and ended by the supporter's BYE;
    // granted and ended by its disconnect; timed out.
    await asking(hh, s);
    const denied = h.next(s, 'accessDenied');
    hh.socket.emit('denyAccess', '');
    assert.deepEqual(await denied, [hh.room, 'denied']);
    await asking(hh, s);
    const withdrawn = h.next(hh.socket, 'requestWithdrawn');
    assert.deepEqual(await h.ack(s, 'leaveRoom'), { ok: true });
    assert.deepEqual(await withdrawn, ['left']);
    await asking(hh, s);
    await grant(hh, s);
    const hostBye = h.next(hh.socket, 'message');
    assert.deepEqual(await h.ack(s, 'message', 'BYE'), { ok: true });
    await hostBye;
    const s2 = await asking(hh, await connect());
    await grant(hh, s2);
    const gone = h.next(hh.socket, 'message');
    s2.close();
    assert.deepEqual(await gone, ['BYE']);
    await asking(hh, s);
    assert.deepEqual(await h.next(s, 'accessDenied', 15000), [hh.room, 'timeout']);

    // A new room replaces this one while a session runs there.
    await asking(hh, s);
    await grant(hh, s);
    const closed = h.next(s, 'roomClosed');
    const next = await h.ack(hh.socket, 'createRoom', '');
    assert.deepEqual(await closed, [hh.room, 'replaced']);

    const lines = await recorded(recordFile, hh.room, [
      'room_created',
      'request', 'grant', 'session_start', 'control_on', 'control_off', 'control_on', 'session_end',
      'request', 'deny',
      'request', 'withdrawn',
      'request', 'grant', 'session_start', 'session_end',
      'request', 'grant', 'session_start', 'session_end',
      'request', 'timeout',
      'request', 'grant', 'session_start', 'session_end',
      'room_closed',
    ]);
    checkLines(lines);
    assert.deepEqual(pick(lines.filter((l) => 'reason' in l), ['event', 'reason']), [
      { event: 'session_end', reason: 'host bye' },
      { event: 'withdrawn', reason: 'left' },
      { event: 'session_end', reason: 'supporter bye' },
      { event: 'session_end', reason: 'disconnected' },
      { event: 'session_end', reason: 'replaced' },
      { event: 'room_closed', reason: 'replaced' },
    ]);
    // The first session's length is the time between its start and end.
    const [start, end] = [lines[3], lines[7]];
    assert.ok(Math.abs(end.duration_s - (Date.parse(end.time) - Date.parse(start.time)) / 1000) <= 0.15,
        JSON.stringify([start, end]));

    // The host leaving closes its new room.
    hh.socket.close();
    checkLines(await recorded(recordFile, next, ['room_created', 'room_closed']));
    assert.equal(readRecord(recordFile).find((l) => l.room === next && l.event === 'room_closed').reason, 'host left');

    // Nothing secret, anywhere in the file.
    const text = fs.readFileSync(recordFile, 'utf8');
    for (const x of secrets) assert.ok(x && !text.includes(x), `the record holds a secret: ${x.slice(0, 40)}`);
    assert.ok(!/ice-pwd|fingerprint|sdp|candidate/.test(text), 'the record holds ICE or DTLS data');
    assert.equal(fs.statSync(recordFile).mode & 0o777, 0o600);
    assert.match(server.stderr, /refused controlState from .*: argument must be a boolean/);
    assert.match(server.stderr, /refused controlState from .*: no granted session/);
  });
});

describe('session record file', () => {
  let certs;
  let dir;
  before(() => {
    certs = h.makeCerts();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-record-file-'));
  });
  after(() => {
    certs.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // [what is at the path, how it is made, the error it gives]
  const refusals = [
    ['a symbolic link to a file', (p) => {
      fs.writeFileSync(`${p}.target`, 'kept\n', { mode: 0o644 });
      fs.symlinkSync(`${p}.target`, p);
    }, /cannot open .*: it is a symbolic link/],
    ['a dangling symbolic link', (p) => fs.symlinkSync(`${p}.nowhere`, p), /it is a symbolic link/],
    ['a FIFO', (p) => execFileSync('mkfifo', [p]), /it is not a regular file/],
    ['a folder', (p) => fs.mkdirSync(p), /cannot open/],
  ];
  for (const [what, make, error] of refusals) {
    it(`refuses ${what}`, async () => {
      const p = path.join(dir, what.replace(/\W+/g, '-'));
      make(p);
      let started = null;
      try {
        started = await h.startServer(certs, ['--session-record', p]);
      } catch (e) {
        assert.match(e.message, /exited with 2/);
        assert.match(e.message, error);
      }
      if (started) {
        await started.stop();
        assert.fail(`the server started with ${what} as its record`);
      }
      // Nothing written through a link.
      if (fs.existsSync(`${p}.target`)) assert.equal(fs.readFileSync(`${p}.target`, 'utf8'), 'kept\n');
      assert.ok(!fs.existsSync(`${p}.nowhere`));
    });
  }

  it('appends to an existing record and narrows its mode to 0600', async () => {
    const p = path.join(dir, 'old.jsonl');
    fs.writeFileSync(p, '{"old":true}\n', { mode: 0o644 });
    fs.chmodSync(p, 0o644);
    const server = await h.startServer(certs, ['--session-record', p]);
    try {
      const hh = await h.host(server, certs);
      await recorded(p, hh.room, ['room_created']);
      hh.socket.close();
    } finally {
      await server.stop();
    }
    assert.equal(fs.statSync(p).mode & 0o777, 0o600);
    assert.deepEqual(readRecord(p)[0], { old: true });
  });
});

describe('session record with two processes sharing Redis', { timeout: 120000 }, () => {
  const TTL_MS = 3000; // liveness checks every second
  let certs;
  let dir;
  let redis;
  let a;
  let b;
  const files = {};
  const sockets = [];
  const track = (s) => {
    sockets.push(s);
    return s;
  };

  before(async () => {
    certs = h.makeCerts();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-record-redis-'));
    redis = h.redisServer(await h.freePort(), dir);
    await redis.start();
    for (const n of ['a', 'b']) files[n] = path.join(dir, `${n}.jsonl`);
    a = await h.startServer(certs, ['--redis', redis.url, '--redis-ttl', String(TTL_MS), '--session-record', files.a]);
    b = await h.startServer(certs, ['--redis', redis.url, '--redis-ttl', String(TTL_MS), '--session-record', files.b]);
  });
  after(async () => {
    for (const s of sockets.splice(0)) s.close();
    for (const s of [a, b]) if (s) await s.stop();
    if (redis) await redis.stop();
    certs.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('records on the host\'s process a session whose supporter is on the other', async () => {
    const hh = await h.host(a, certs);
    track(hh.socket);
    const s = track(await h.connect(b, certs));
    const ask = async (sock) => {
      const requested = h.next(hh.socket, 'requestAccess');
      assert.deepEqual(await h.ack(sock, 'joinRoom', hh.room, NAME), { ok: true, room: hh.room });
      await requested;
    };
    await ask(s);
    await grant(hh, s);
    hh.socket.emit('controlState', true);
    hh.socket.emit('controlState', false);
    const bye = h.next(hh.socket, 'message');
    assert.deepEqual(await h.ack(s, 'message', 'BYE'), { ok: true });
    await bye;
    await ask(s);
    const withdrawn = h.next(hh.socket, 'requestWithdrawn');
    assert.deepEqual(await h.ack(s, 'leaveRoom'), { ok: true });
    await withdrawn;
    const s2 = track(await h.connect(b, certs));
    await ask(s2);
    await grant(hh, s2);
    const gone = h.next(hh.socket, 'message');
    s2.close();
    assert.deepEqual(await gone, ['BYE']);

    const lines = await recorded(files.a, hh.room, [
      'room_created', 'request', 'grant', 'session_start', 'control_on', 'control_off', 'session_end',
      'request', 'withdrawn', 'request', 'grant', 'session_start', 'session_end',
    ]);
    checkLines(lines);
    assert.deepEqual(pick(lines.filter((l) => 'reason' in l), ['event', 'reason']), [
      { event: 'session_end', reason: 'supporter bye' },
      { event: 'withdrawn', reason: 'left' },
      { event: 'session_end', reason: 'disconnected' },
    ]);
    // The supporter's process decided nothing of it.
    assert.deepEqual(readRecord(files.b).filter((l) => l.room === hh.room), []);

    // The host's connection drops during a session and it takes the room
    // back on the supporter's process: that one goes on with the record.
    await ask(s);
    await grant(hh, s);
    const granted = Date.now();
    // Long enough that a length counted from the resume would fall short.
    await h.sleep(500);
    await h.flush(hh.socket);
    const key = hh.socket.received.filter(([e]) => e === 'roomKey').pop()[1];
    hh.socket.io.engine.close();
    const back = track(await h.connect(b, certs));
    assert.deepEqual(await h.ack(back, 'resumeRoom', hh.room, key), { ok: true, room: hh.room });
    back.emit('controlState', true);
    const backBye = h.next(back, 'message');
    assert.deepEqual(await h.ack(s, 'message', 'BYE'), { ok: true });
    await backBye;
    const moved = await recorded(files.b, hh.room, ['room_resumed', 'control_on', 'session_end']);
    checkLines(moved);
    assert.equal(moved[2].reason, 'supporter bye');
    // Its length counts from the grant on the first process.
    assert.ok(moved[2].duration_s >= (Date.parse(moved[2].time) - granted) / 1000 - 0.05, JSON.stringify(moved[2]));
    assert.deepEqual(readRecord(files.a).filter((l) => l.room === hh.room).slice(13).map((l) => l.event),
        ['request', 'grant', 'session_start']);

    // The host's process killed during a session: only the supporter's
    // process is left to record its end.
    const h2 = await h.host(a, certs);
    track(h2.socket);
    hh.socket = h2.socket;
    hh.room = h2.room;
    await ask(s);
    await grant(hh, s);
    const closed = h.next(s, 'roomClosed', 15000);
    a.child.kill('SIGKILL');
    await a.exited;
    assert.deepEqual(await closed, [hh.room, 'host left']);
    const end = await recorded(files.b, hh.room, ['session_end']);
    checkLines(end);
    assert.equal(end[0].reason, 'host gone');
  });

  async function grant(hh, s) {
    const granted = h.next(s, 'accessGranted');
    hh.socket.emit('grantAccess', '');
    await granted;
  }
});
