'use strict';
// Several server processes sharing rooms through a real Redis (started here
// on a free loopback port, nothing saved): sessions across processes, a
// process killed or stopped, many rooms, Redis restarted.
// Without redis-server it fails: it is the only test of the server's Redis
// path (./scripts/setup installs it).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after, afterEach } = require('node:test');
const WebSocket = require('ws');
const h = require('./harness');

const { findRedis, freePort, redisServer } = h;
const REDIS = findRedis();
if (!REDIS) {
  process.stderr.write('redis-server not found (./scripts/setup installs it): failed\n');
  process.exit(1);
}

// Polls `fn` until it returns a truthy value, or fails after `ms`.
async function eventually(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await h.sleep(100);
  }
}

describe('signaling servers sharing rooms through Redis', () => {
  const TTL_MS = 3000; // liveness checks every second
  let certs;
  let dir;
  let redis;
  const servers = [];
  const sockets = [];
  const track = (s) => {
    sockets.push(s);
    return s;
  };
  const start = async () => {
    const s = await h.startServer(certs, ['--redis', redis.url, '--redis-ttl', String(TTL_MS)]);
    servers.push(s);
    return s;
  };
  const connect = async (server, opts) => track(await h.connect(server, certs, opts));
  const host = async (server) => {
    const x = await h.host(server, certs);
    track(x.socket);
    return x;
  };
  const joinAck = (s, room, name = 'x') => h.ack(s, 'joinRoom', room, name);
  // A join that the host `hh` hears of (the host may hear before the
  // supporter has its answer, so listen first).
  const asks = async (s, hh, room = hh.room) => {
    const requested = h.next(hh.socket, 'requestAccess');
    assert.deepEqual(await joinAck(s, room), { ok: true, room });
    await requested;
  };

  before(async () => {
    certs = h.makeCerts();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-sig-redis-'));
    redis = redisServer(await freePort(), dir);
    await redis.start();
  });
  after(async () => {
    for (const s of servers.splice(0)) await s.stop();
    await redis.stop();
    certs.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  afterEach(async () => {
    for (const s of sockets.splice(0)) s.close();
    for (const s of servers.splice(0)) {
      await s.stop();
      if (process.env.DESKHELP_TEST_VERBOSE) process.stderr.write(`--- server ${s.port}\n${s.stderr}`);
    }
  });

  it('refuses to start without a reachable Redis, and rejects a bad URL', async () => {
    const port = await freePort();
    await assert.rejects(h.startServer(certs, ['--redis', `redis://127.0.0.1:${port}`]), /exited with 1/);
    await assert.rejects(h.startServer(certs, ['--redis', 'http://x']), /exited with 2/);
  });

  it('runs a session between a host on one process and a supporter on another', async () => {
    const [a, b, c] = [await start(), await start(), await start()];
    const hh = await host(a);
    const s = await connect(b);
    const requested = h.next(hh.socket, 'requestAccess');
    assert.deepEqual(await joinAck(s, ` ${hh.room} `, 'Ann\nB'), { ok: true, room: hh.room });
    assert.deepEqual(await requested, ['Ann B']);
    // One supporter at a time, wherever the others are connected.
    const other = await connect(c);
    assert.deepEqual(await joinAck(other, hh.room), { ok: false, error: 'room busy' });
    assert.deepEqual(await joinAck(s, hh.room), { ok: false, error: 'already in a room' });
    // Not granted yet: nothing is relayed.
    assert.deepEqual(await h.ack(s, 'message', 'early'), { ok: false, error: 'no granted session' });

    const granted = h.next(s, 'accessGranted');
    hh.socket.emit('grantAccess', '');
    assert.deepEqual(await granted, [hh.room]);

    // Messages both ways, in order.
    const toHost = [];
    hh.socket.on('message', (t) => toHost.push(t));
    for (let i = 0; i < 20; i++) assert.deepEqual(await h.ack(s, 'message', `offer ${i}`), { ok: true });
    await eventually(() => toHost.length === 20, 3000, 'supporter messages');
    assert.deepEqual(toHost, Array.from({ length: 20 }, (_, i) => `offer ${i}`));
    const toSup = [];
    s.on('message', (t) => toSup.push(t));
    for (let i = 0; i < 20; i++) hh.socket.emit('message', `answer ${i}`);
    await eventually(() => toSup.length === 20, 3000, 'host messages');
    assert.deepEqual(toSup, Array.from({ length: 20 }, (_, i) => `answer ${i}`));
    // A socket outside the room relays nothing, and the host's grant to
    // nobody (the busy one never asked) lets nobody in.
    assert.deepEqual(await h.ack(other, 'message', 'intruder'), { ok: false, error: 'no granted session' });
    hh.socket.emit('grantAccess', '');
    await h.flush(hh.socket, other);
    assert.equal(other.received.filter(([e]) => e === 'accessGranted').length, 0);
    assert.ok(!toHost.includes('intruder'));

    // The supporter's socket goes: the host hears "BYE" once, and the room
    // takes a new supporter.
    const bye = h.next(hh.socket, 'message');
    s.close();
    assert.deepEqual(await bye, ['BYE']);
    await asks(other, hh);
    const denied = h.next(other, 'accessDenied');
    hh.socket.emit('denyAccess', '');
    assert.deepEqual(await denied, [hh.room, 'denied']);
    // Denied, the supporter may ask again; then the host goes away.
    assert.equal((await joinAck(other, hh.room)).ok, true);
    const closed = h.next(other, 'roomClosed');
    hh.socket.close();
    assert.deepEqual(await closed, [hh.room, 'host left']);
    assert.deepEqual(await joinAck(other, hh.room), { ok: false, error: 'no such room' });
    assert.deepEqual(toHost.filter((t) => t === 'BYE'), ['BYE']);
  });

  it('ends sessions with either side\'s BYE and with leaveRoom across processes', async () => {
    const [a, b] = [await start(), await start()];
    const hh = await host(a);
    // The host's BYE: relayed, and the supporter may join again at once.
    let s = track(await h.grantedSupporter(b, certs, hh));
    const got = h.next(s, 'message');
    hh.socket.emit('message', 'BYE');
    assert.deepEqual(await got, ['BYE']);
    assert.deepEqual(await h.ack(s, 'message', 'late'), { ok: false, error: 'no granted session' });
    await asks(s, hh);
    // leaveRoom or a disconnect while pending: no BYE to the host, but the
    // request is withdrawn; a later join is a new request. Leaving a
    // grant: one BYE.
    let withdrawn = h.next(hh.socket, 'requestWithdrawn');
    assert.deepEqual(await h.ack(s, 'leaveRoom'), { ok: true });
    assert.deepEqual(await withdrawn, ['left']);
    await asks(s, hh);
    withdrawn = h.next(hh.socket, 'requestWithdrawn');
    s.close();
    assert.deepEqual(await withdrawn, ['left']);
    s = track(await h.grantedSupporter(b, certs, hh));
    const bye = h.next(hh.socket, 'message');
    assert.deepEqual(await h.ack(s, 'leaveRoom'), { ok: true });
    assert.deepEqual(await bye, ['BYE']);
    // The supporter's own BYE ends it too.
    s.close();
    s = track(await h.grantedSupporter(b, certs, hh));
    const bye2 = h.next(hh.socket, 'message');
    assert.deepEqual(await h.ack(s, 'message', 'BYE'), { ok: true });
    assert.deepEqual(await bye2, ['BYE']);
    assert.deepEqual(await h.ack(s, 'message', 'more'), { ok: false, error: 'no granted session' });
    await h.flush(hh.socket);
    // One for the left grant and one for the supporter's BYE (the host's
    // own BYE is not echoed back).
    assert.deepEqual(hh.socket.received.filter(([e, t]) => e === 'message' && t === 'BYE').length, 2);
    assert.equal(hh.socket.received.filter(([e]) => e === 'requestWithdrawn').length, 2);
  });

  // The room's key, sent right after the room.
  const keyOf = async (hh) => {
    await h.flush(hh.socket);
    const keys = hh.socket.received.filter(([e]) => e === 'roomKey').map(([, k]) => k);
    assert.equal(keys.length, 1);
    return keys[0];
  };
  const resume = (s, ...args) => h.ack(s, 'resumeRoom', ...args);
  // Cut without the goodbye of a client that leaves.
  const drop = (s) => s.io.engine.close();
  // The session of host `back` and supporter `s` goes on, both ways, past
  // the next liveness checks.
  const carriesOn = async (back, s, room) => {
    await h.sleep(1500);
    const atHost = h.next(back, 'message');
    assert.deepEqual(await h.ack(s, 'message', 'offer'), { ok: true });
    assert.deepEqual(await atHost, ['offer']);
    const atSupporter = h.next(s, 'message');
    back.emit('message', 'answer');
    assert.deepEqual(await atSupporter, ['answer']);
    await h.flush(s, back);
    assert.deepEqual(s.received.filter(([e]) => e === 'roomClosed'), [], `room ${room} closed`);
  };

  it('resumes a dropped host\'s room on the same process and on another, with its supporter anywhere', async () => {
    const [a, b, c] = [await start(), await start(), await start()];
    // [where the host comes back, where its granted supporter is, whether
    // A has seen the host go (and a liveness check passed) before it does]
    for (const [back, supAt, seen] of [[a, b, true], [a, a, false], [b, a, true], [b, b, false], [b, c, true],
      [c, b, false]]) {
      const what = `back on ${back.port}, supporter on ${supAt.port}, ${seen ? 'seen' : 'not seen'}`;
      const hh = await host(a);
      const key = await keyOf(hh);
      const s = track(await h.grantedSupporter(supAt, certs, hh));
      const gone = new RegExp(`room ${hh.room}: host \\S+ gone; kept`);
      drop(hh.socket);
      if (seen) {
        await eventually(() => gone.test(a.stderr), 5000, 'the drop');
        await h.sleep(1500);
      }
      const again = await connect(back);
      // A wrong key or another room's id: refused, and the room stays.
      assert.deepEqual(await resume(again, hh.room, `${key}x`), { ok: false, error: 'no room to resume' }, what);
      assert.deepEqual(await resume(again, '000000001', key), { ok: false, error: 'no room to resume' }, what);
      assert.deepEqual(await resume(again, hh.room, key), { ok: true, room: hh.room }, what);
      await carriesOn(again, s, hh.room);
      // Nobody else gets in; the supporter's BYE reaches the new host once.
      const other = await connect(c);
      assert.deepEqual(await joinAck(other, hh.room), { ok: false, error: 'room busy' }, what);
      const bye = h.next(again, 'message');
      assert.deepEqual(await h.ack(s, 'message', 'BYE'), { ok: true }, what);
      assert.deepEqual(await bye, ['BYE'], what);
      // It resumes again, from wherever it is now, and takes a request there.
      drop(again);
      const third = await connect(c);
      assert.deepEqual(await resume(third, hh.room, key), { ok: true, room: hh.room }, what);
      await asks(other, { socket: third, room: hh.room });
      for (const x of [hh.socket, again, third, s, other]) x.close();
    }
    // Redis holds only the key's hash; no process logs the key.
    const hh = await host(b);
    const key = await keyOf(hh);
    const { createClient } = require('redis');
    const client = createClient({ url: redis.url });
    await client.connect();
    try {
      const value = await client.get(`deskhelp:room:${hh.room}`);
      const hash = require('node:crypto').createHash('sha256').update(key).digest('hex');
      assert.ok(value.endsWith(` ${hash}`) && !value.includes(key), value);
    } finally {
      await client.quit();
    }
    for (const srv of [a, b, c]) assert.ok(!srv.stderr.includes(key), 'a key was logged');
  });

  it('lets a createRoom sent right after a resume replace the resumed room', async () => {
    const [a, b] = [await start(), await start()];
    const hh = await host(a);
    const key = await keyOf(hh);
    const s = track(await h.grantedSupporter(b, certs, hh));
    drop(hh.socket);
    const back = await connect(b);
    const closed = h.next(s, 'roomClosed', 5000);
    const [resumed, fresh] = await Promise.all([resume(back, hh.room, key), h.ack(back, 'createRoom', '')]);
    assert.deepEqual(resumed, { ok: true, room: hh.room });
    assert.match(fresh, /^\d{10}$/);
    assert.deepEqual(await closed, [hh.room, 'replaced']);
    assert.deepEqual(await joinAck(await connect(a), hh.room), { ok: false, error: 'no such room' });
    await asks(await connect(a), { socket: back, room: fresh });
  });

  it('resumes the room of a killed process elsewhere while its lease lasts', async () => {
    const [a, b, c] = [await start(), await start(), await start()];
    const hh = await host(a);
    const key = await keyOf(hh);
    const s = track(await h.grantedSupporter(c, certs, hh));
    const lost = h.next(hh.socket, 'disconnect');
    a.child.kill('SIGKILL');
    await a.exited;
    await lost;
    const back = await connect(b);
    assert.deepEqual(await resume(back, hh.room, `x${key.slice(1)}`), { ok: false, error: 'no room to resume' });
    const closed = h.next(s, 'roomClosed', 8000);
    // The process is gone, and with it the room's supporter: it hears that
    // its room closed (the host's own peer connection tells the host).
    assert.deepEqual(await resume(back, hh.room, key), { ok: true, room: hh.room });
    assert.deepEqual(await closed, [hh.room, 'host left']);
    assert.deepEqual(await h.ack(s, 'message', 'late'), { ok: false, error: 'no granted session' });
    await h.flush(back);
    assert.deepEqual(back.received.filter(([e]) => e === 'message'), []);
    // The same id takes a new supporter, on any process.
    await asks(s, { socket: back, room: hh.room });
    assert.deepEqual(await joinAck(await connect(c), hh.room), { ok: false, error: 'room busy' });
  });

  it('ends a room whose lease ran out, or whose host did not come back in time, as before', async () => {
    const a = await start();
    const b = await start();
    const hh = await host(a);
    const key = await keyOf(hh);
    a.child.kill('SIGKILL');
    await a.exited;
    await h.sleep(TTL_MS + 500);
    const back = await connect(b);
    assert.deepEqual(await resume(back, hh.room, key), { ok: false, error: 'no room to resume' });
    const fresh = await h.ack(back, 'createRoom', '');
    assert.match(fresh, /^\d{10}$/);
    assert.notEqual(fresh, hh.room);
    // A living process keeps a dropped host's room only for the grace; then
    // the id rests closed.
    const c = await h.startServer(certs,
        ['--redis', redis.url, '--redis-ttl', String(TTL_MS), '--resume-grace', '3000']);
    servers.push(c);
    const h2 = await host(c);
    const key2 = await keyOf(h2);
    drop(h2.socket);
    // Meanwhile the room waits for its host and takes no request.
    await eventually(() => /gone; kept 3000 ms/.test(c.stderr), 5000, 'the drop');
    assert.deepEqual(await joinAck(await connect(b), h2.room), { ok: false, error: 'room busy' });
    await eventually(() => /its host did not come back/.test(c.stderr), 10000, 'the grace');
    for (const srv of [b, c]) {
      assert.deepEqual(await resume(await connect(srv), h2.room, key2), { ok: false, error: 'no room to resume' });
    }
    assert.deepEqual(await joinAck(await connect(b), h2.room), { ok: false, error: 'no such room' });
  });

  it('tells the host on another process when its supporter stops answering pings', async () => {
    const a = await start();
    const b = await h.startServer(certs, ['--redis', redis.url, '--redis-ttl', String(TTL_MS),
      '--ping-interval', '300', '--ping-timeout', '600']);
    servers.push(b);
    const hh = await host(a);
    // A bare Engine.IO client on B that answers pings until it is granted,
    // then falls silent without closing.
    const ws = new WebSocket(`wss://localhost:${b.port}/signaling/?EIO=4&transport=websocket`,
        { ca: fs.readFileSync(certs.ca) });
    let silent = false;
    const granted = new Promise((resolve, reject) => {
      ws.on('error', reject);
      ws.on('message', (d) => {
        const text = d.toString();
        if (text === '2' && !silent) ws.send('3');
        if (text.startsWith('40')) ws.send(`420${JSON.stringify(['joinRoom', hh.room, 'quiet'])}`);
        if (text.startsWith('42["accessGranted"')) resolve();
      });
      ws.on('open', () => ws.send('40'));
    });
    assert.deepEqual(await h.next(hh.socket, 'requestAccess', 5000), ['quiet']);
    hh.socket.emit('grantAccess', '');
    await granted;
    silent = true;
    const t0 = Date.now();
    assert.deepEqual(await h.next(hh.socket, 'message', 8000), ['BYE']);
    ws.terminate();
    assert.match(b.stderr, /ping timeout/);
    assert.ok(Date.now() - t0 >= 300, 'BYE before the supporter fell silent long enough');
  });

  it('keeps a supporter who joined while a liveness check was waiting for the other processes', async () => {
    const [a, b, c] = [await start(), await start(), await start()];
    // A has a supporter on B, so its checks (every second) ask B and C
    // which of its peers' sockets still exist.
    const first = await host(a);
    track(await h.grantedSupporter(b, certs, first));
    const second = await host(a);
    const s = await connect(b);
    // C stopped: A's next check waits for C's answer (up to 3 s) while a
    // supporter on B joins A's second room and is granted.
    c.child.kill('SIGSTOP');
    try {
      await h.sleep(1500);
      await asks(s, second);
      const granted = h.next(s, 'accessGranted');
      second.socket.emit('grantAccess', '');
      await granted;
    } finally {
      c.child.kill('SIGCONT');
    }
    // The check's answer, without the newcomer, must not end its session.
    await h.sleep(1500);
    const got = h.next(s, 'message');
    second.socket.emit('message', 'still there');
    assert.deepEqual(await got, ['still there']);
    assert.deepEqual(await h.ack(s, 'message', 'me too'), { ok: true });
    assert.doesNotMatch(a.stderr, /is gone/);
  });

  it('keeps the other processes\' rooms when one process is killed or stopped', async () => {
    const [a, b] = [await start(), await start()];
    const onA = await host(a);
    const onB = await host(b);
    // Sessions across the two, both ways.
    const supOnB = track(await h.grantedSupporter(b, certs, onA));
    const supOnA = track(await h.grantedSupporter(a, certs, onB));
    const hostBye = h.next(onB.socket, 'message', 8000);
    const roomClosed = h.next(supOnB, 'roomClosed', 8000);
    const lost = h.next(onA.socket, 'disconnect');
    a.child.kill('SIGKILL');
    await a.exited;
    await lost;
    // Nobody tells the others; they notice the sockets gone.
    assert.deepEqual(await hostBye, ['BYE']);
    assert.deepEqual(await roomClosed, [onA.room, 'host left']);

    // A's host comes back through B and gets a new room; B's room is there.
    const again = await host(b);
    assert.notEqual(again.room, onA.room);
    const c = await start();
    const s = await connect(c);
    // Until its lease runs out the dead room is still in Redis: the join
    // waits for the owner's answer in vain (3 s), then is refused.
    assert.deepEqual(await s.timeout(10000).emitWithAck('joinRoom', onA.room, 'x'),
        { ok: false, error: 'no such room' });
    await asks(s, onB);
    assert.deepEqual(await h.ack(s, 'leaveRoom'), { ok: true });
    const s2 = await connect(c);
    await asks(s2, again);

    // A stopped process (SIGTERM) releases its rooms at once; restarted,
    // it serves new ones and the others keep theirs.
    const onC = await host(c);
    await c.stop();
    assert.equal(c.exitCode, 0);
    const d = await start();
    const s3 = await connect(d);
    assert.deepEqual(await joinAck(s3, onC.room), { ok: false, error: 'no such room' });
    assert.equal((await joinAck(s3, onB.room)).ok, true);
    const fresh = await host(d);
    const s4 = await connect(b);
    assert.equal((await joinAck(s4, fresh.room)).ok, true);
    assert.ok(a.stderr.length > 0);
  });

  it('never hands out the same room id twice in 10 000 rooms across processes', async () => {
    const procs = [await start(), await start(), await start()];
    const hosts = [];
    for (let i = 0; i < 30; i++) hosts.push(await host(procs[i % procs.length]));
    const ids = hosts.map((x) => x.room);
    // Each host asks again and again; every new room closes its previous one.
    await Promise.all(hosts.map(async (x) => {
      const per = Math.ceil((10000 - hosts.length) / hosts.length);
      for (let i = 0; i < per; i++) ids.push(await h.ack(x.socket, 'createRoom', ''));
    }));
    assert.ok(ids.length >= 10000);
    for (const id of ids) assert.match(id, /^\d{10}$/);
    assert.equal(new Set(ids).size, ids.length);
  });

  it('recovers when Redis restarts empty', async () => {
    const [a, b] = [await start(), await start()];
    const before1 = await host(a);
    await redis.stop();
    // While Redis is away no room can be claimed: createRoom is not answered.
    await assert.rejects(h.ack(before1.socket, 'createRoom', ''));
    await redis.start();
    // New rooms work again, across processes.
    const fresh = await eventually(async () => host(b), 10000, 'a room after the restart');
    const s = await connect(a);
    const requested = h.next(fresh.socket, 'requestAccess', 8000);
    await eventually(async () => (await joinAck(s, fresh.room)).ok, 5000, 'joining across processes');
    await requested;
    // The room made before the outage is put back by its process.
    const s2 = await connect(b);
    const requested2 = h.next(before1.socket, 'requestAccess', 8000);
    await eventually(async () => (await joinAck(s2, before1.room)).ok, 5000, 'the old room');
    await requested2;
    for (const srv of [a, b]) assert.ok(srv.alive(), srv.stderr);
  });
  it('keeps a socket that asks another process to join from becoming a host meanwhile', async () => {
    const [a, b] = [await start(), await start()];
    const hh = await host(a);
    const s = await connect(b);
    // The join waits for Redis and process a; createRoom and resumeRoom come
    // while it does. Before, createRoom "replaced" the pending join as if it
    // were a room and process b died of the TypeError.
    const joined = joinAck(s, hh.room);
    const created = h.ack(s, 'createRoom', '').catch(() => 'no answer');
    const resumed = h.ack(s, 'resumeRoom', hh.room, 'k').catch(() => 'no answer');
    assert.deepEqual(await joined, { ok: true, room: hh.room });
    assert.equal(await created, 'no answer');
    assert.deepEqual(await resumed, { ok: false, error: 'socket is a supporter' });
    // Gone while its join still waits: nothing is left of it, on either side.
    const t = await connect(b);
    t.emit('joinRoom', hh.room, 'y');
    t.emit('createRoom', '', () => {});
    t.close();
    await h.sleep(500);
    for (const srv of [a, b]) assert.ok(srv.alive(), srv.stderr);
    // The first join still stands: the room is busy for others.
    assert.deepEqual(await joinAck(await connect(a), hh.room), { ok: false, error: 'room busy' });
  });
  it('takes the events of a socket in the order sent, also while a join is being checked', async () => {
    const a = await start();
    const hh = await host(a);
    const s = await connect(a);
    // Sent back to back: the leave must not overtake the join's checks,
    // which wait for Redis.
    const joined = h.ack(s, 'joinRoom', hh.room, 'Sam');
    const left = h.ack(s, 'leaveRoom');
    assert.deepEqual(await joined, { ok: true, room: hh.room });
    assert.deepEqual(await left, { ok: true });
    const other = await connect(a);
    assert.equal((await h.ack(other, 'joinRoom', hh.room, 'Kim')).ok, true, 'the room stayed busy');
  });
});
