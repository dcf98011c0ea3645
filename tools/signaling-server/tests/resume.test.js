'use strict';
// A host whose connection dropped takes its room back with the room's key
// (roomKey, resumeRoom): the same id, its granted supporter still there.
// Against a real server process over TLS.

const assert = require('node:assert/strict');
const { describe, it, before, after, afterEach } = require('node:test');
const h = require('./harness');

const received = (s, event) => s.received.filter(([e]) => e === event).map(([, ...a]) => a);
// Cuts a socket's connection without the Socket.IO goodbye a client that
// leaves sends, as a lost network or a killed process would.
const drop = (socket) => socket.io.engine.close();

describe('room resume', () => {
  let certs;
  let server;
  const sockets = [];
  const track = (s) => {
    sockets.push(s);
    return s;
  };
  const connect = async () => track(await h.connect(server, certs));
  // A host with its room and the room's key.
  const host = async () => {
    const x = await h.host(server, certs);
    track(x.socket);
    await h.flush(x.socket);
    const keys = received(x.socket, 'roomKey');
    assert.equal(keys.length, 1, 'one roomKey right after the room');
    return { ...x, key: keys[0][0] };
  };
  const granted = async (hh, name) => track(await h.grantedSupporter(server, certs, hh, name));
  const resume = (s, ...args) => h.ack(s, 'resumeRoom', ...args);
  // Until the server has seen the connection go, it still relays to it.
  const away = async (room) => {
    const seen = new RegExp(`room ${room}: host \\S+ gone; kept`, 'g');
    const before = (server.stderr.match(seen) || []).length;
    for (const end = Date.now() + 5000; (server.stderr.match(seen) || []).length === before;) {
      assert.ok(Date.now() < end, `the server did not see room ${room}'s host go`);
      await h.sleep(20);
    }
  };

  before(async () => {
    certs = h.makeCerts();
    server = await h.startServer(certs, ['--resume-grace', '4000', '--trace']);
  });
  after(async () => {
    await server.stop();
    certs.cleanup();
  });
  afterEach(() => {
    for (const s of sockets.splice(0)) s.close();
    assert.ok(server.alive(), `server died: ${server.stderr}`);
  });

  it('gives the host a random key after each createRoom, and never logs it', async () => {
    const a = await host();
    const b = await host();
    for (const x of [a, b]) assert.match(x.key, /^[A-Za-z0-9_-]{22,}$/);
    assert.notEqual(a.key, b.key);
    const again = await h.ack(a.socket, 'createRoom', '');
    await h.flush(a.socket);
    const keys = received(a.socket, 'roomKey').map(([k]) => k);
    assert.equal(keys.length, 2);
    assert.notEqual(keys[1], a.key);
    // The old room's key does not open the new room, nor the old one.
    const c = await connect();
    assert.equal((await resume(c, again, a.key)).ok, false);
    await resume(c, a.room, a.key);
    assert.ok(!server.stderr.includes(a.key) && !server.stderr.includes(keys[1]), 'a key was logged');
  });

  it('resumes a dropped host\'s room with its key: same id, the granted supporter kept', async () => {
    const hh = await host();
    const s = await granted(hh, 'Sam');
    const gone = away(hh.room);
    drop(hh.socket);
    await gone;
    // Meanwhile: the supporter stays in the room, what it sends is dropped
    // (logged by length), and nobody else gets in.
    assert.deepEqual(await h.ack(s, 'message', 'candidate-while-away'), { ok: true });
    const other = await connect();
    assert.deepEqual(await h.ack(other, 'joinRoom', hh.room, 'Eve'), { ok: false, error: 'room busy' });

    const back = await connect();
    // A wrong key, another id, bad arguments: refused, and the grace goes on.
    for (const args of [[hh.room, `${hh.key}x`], [hh.room, hh.key.slice(0, -1)], [hh.room, ''],
      ['000000000', hh.key], [hh.room], [hh.room, 5], [{ room: hh.room }, hh.key]]) {
      assert.equal((await resume(back, ...args)).ok, false, JSON.stringify(args));
    }
    assert.deepEqual(await resume(back, hh.room, hh.key), { ok: true, room: hh.room });
    // The same session goes on, both ways.
    const atHost = h.next(back, 'message');
    assert.deepEqual(await h.ack(s, 'message', 'after'), { ok: true });
    assert.deepEqual(await atHost, ['after']);
    const atSupporter = h.next(s, 'message');
    back.emit('message', 'answer');
    assert.deepEqual(await atSupporter, ['answer']);
    await h.flush(s, back);
    assert.deepEqual(received(s, 'roomClosed'), []);
    assert.deepEqual(received(back, 'message'), [['after']]);
    assert.match(server.stderr, /host away, dropped message of 20 chars/);
    assert.ok(!server.stderr.includes('candidate-while-away'), 'a relayed text was logged');
    // It is the host now: once only, and never a supporter.
    assert.equal((await resume(back, hh.room, hh.key)).ok, false);
    assert.deepEqual(await h.ack(back, 'joinRoom', hh.room, 'x'), { ok: false, error: 'socket is a host' });
    assert.deepEqual(await h.ack(s, 'resumeRoom', hh.room, hh.key), { ok: false, error: 'socket is a supporter' });
  });

  it('takes the room from a host connection the server does not know is gone yet', async () => {
    const hh = await host();
    const s = await granted(hh);
    const back = await connect();
    const oldGone = h.next(hh.socket, 'disconnect');
    assert.deepEqual(await resume(back, hh.room, hh.key), { ok: true, room: hh.room });
    await oldGone;
    const atHost = h.next(back, 'message');
    assert.deepEqual(await h.ack(s, 'message', 'to the new one'), { ok: true });
    assert.deepEqual(await atHost, ['to the new one']);
  });

  it('withdraws a pending request when the host drops, and tells the host on its return', async () => {
    const hh = await host();
    const p = await connect();
    const asked = h.next(hh.socket, 'requestAccess');
    await h.ack(p, 'joinRoom', hh.room, 'Pat');
    await asked;
    const closed = h.next(p, 'roomClosed');
    drop(hh.socket);
    assert.deepEqual(await closed, [hh.room, 'host left']);
    const back = await connect();
    const withdrawn = h.next(back, 'requestWithdrawn');
    assert.deepEqual(await resume(back, hh.room, hh.key), { ok: true, room: hh.room });
    assert.deepEqual(await withdrawn, ['left']);
    // A new join is a new request, to the resumed host.
    const again = h.next(back, 'requestAccess');
    assert.equal((await h.ack(p, 'joinRoom', hh.room, 'Pat')).ok, true);
    assert.deepEqual(await again, ['Pat']);
    // A session that ended while the host was away: it hears BYE on return.
    back.emit('grantAccess', '');
    await h.next(p, 'accessGranted');
    const gone = away(hh.room);
    drop(back);
    await gone;
    assert.deepEqual(await h.ack(p, 'message', 'BYE'), { ok: true });
    const third = await connect();
    const bye = h.next(third, 'message');
    assert.deepEqual(await resume(third, hh.room, hh.key), { ok: true, room: hh.room });
    assert.deepEqual(await bye, ['BYE']);
    assert.equal((await h.ack(p, 'joinRoom', hh.room, 'Pat')).ok, true);
  });

  it('closes the room as before when the host leaves of itself', async () => {
    const hh = await host();
    const s = await granted(hh);
    const closed = h.next(s, 'roomClosed');
    hh.socket.disconnect();
    assert.deepEqual(await closed, [hh.room, 'host left']);
    const back = await connect();
    assert.equal((await resume(back, hh.room, hh.key)).ok, false);
  });
});

describe('room resume, grace', () => {
  it('closes the room when the grace ends without a resume, and at once with a grace of 0', async () => {
    const certs = h.makeCerts();
    try {
      for (const grace of [600, 0]) {
        const server = await h.startServer(certs, ['--resume-grace', String(grace)]);
        const sockets = [];
        try {
          const hh = await h.host(server, certs);
          const s = await h.grantedSupporter(server, certs, hh);
          sockets.push(hh.socket, s);
          await h.flush(hh.socket);
          const [[key]] = received(hh.socket, 'roomKey');
          const closed = h.next(s, 'roomClosed', 5000);
          const t0 = Date.now();
          drop(hh.socket);
          assert.deepEqual(await closed, [hh.room, 'host left'], `grace ${grace}`);
          if (grace) assert.ok(Date.now() - t0 >= grace - 50, `closed after ${Date.now() - t0} ms`);
          // The supporter's relay is gone, and the room with it.
          assert.deepEqual(await h.ack(s, 'message', 'x'), { ok: false, error: 'no granted session' });
          const late = await h.connect(server, certs);
          sockets.push(late);
          assert.equal((await h.ack(late, 'resumeRoom', hh.room, key)).ok, false);
          assert.deepEqual(await h.ack(s, 'joinRoom', hh.room, 'x'), { ok: false, error: 'no such room' });
        } finally {
          for (const x of sockets) x.close();
          await server.stop();
        }
      }
    } finally {
      certs.cleanup();
    }
  });
});
