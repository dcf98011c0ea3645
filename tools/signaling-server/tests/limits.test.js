'use strict';
// The limits on guessing: wrong room ids and access requests per client
// address and per room, the lock-out that grows, and the same limits across
// two processes sharing one Redis. Clients come from different loopback
// addresses (127.0.0.x, bound with localAddress) to a server on 127.0.0.1.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const h = require('./harness');

const start = (certs, args = [], opts = {}) => h.startServer(certs, args, h.SERVER_JS, { defaultLimits: true, ...opts });
const from = (server, certs, address) => h.connect(server, certs, { localAddress: address });
const TOO_MANY = 'too many requests';

const tally = (answers) => answers.reduce((t, a) => {
  const k = a.ok ? 'ok' : `${a.error}${a.retryAfter ? ` ${a.retryAfter}` : ''}`;
  t[k] = (t[k] || 0) + 1;
  return t;
}, {});

const lockLines = (server, name, address) =>
  server.stderr.split('\n').filter((l) => l.includes(`limit ${name}: ${address} locked out`));

describe('limits on guessing', () => {
  let certs;
  let server;

  before(async () => {
    certs = h.makeCerts();
    server = await start(certs);
  });
  after(async () => {
    await server.stop();
    certs.cleanup();
  });

  it('cuts 1 000 wrong room ids off after the limit, while another address works unharmed', async () => {
    const live = await h.relayingSession(server, certs);
    const guesser = await from(server, certs, '127.0.0.2');
    const answers = [];
    // The session relays all along, at a pace well inside its own limits.
    let relayed = 0;
    let guessing = true;
    const relaying = (async () => {
      while (guessing) {
        await live.relays();
        relayed++;
        await h.sleep(10);
      }
    })();
    for (let i = 0; i < 1000; i++) {
      answers.push(await h.ack(guesser, 'joinRoom', String(1000000000 + i).padStart(10, '0'), 'G'));
    }
    guessing = false;
    await relaying;
    const t = tally(answers);
    console.log(`1 000 wrong ids from 127.0.0.2: ${JSON.stringify(t)}; the other session relayed ${relayed} rounds`);
    // Cut off after ten; past the wrong-ids lock-out (60 s) a guesser this
    // fast also runs over the limit on events of any kind (400 a second).
    assert.equal(t['no such room'], 10);
    assert.equal(answers.filter((a) => a.error === TOO_MANY).length, 990);
    assert.deepEqual(answers[10], { ok: false, error: TOO_MANY, retryAfter: 60 });
    assert.ok(relayed > 0);
    // Locked out: a live room's id is refused too, and the guesser was told
    // with rateLimited for every refusal.
    // (once the short lock-out for events is over).
    let late;
    let probes = 0;
    const deadline = Date.now() + 10000;
    do {
      await h.sleep(200);
      late = await h.ack(guesser, 'joinRoom', live.hh.room, 'G');
      probes++;
    } while (late.retryAfter <= 5 && Date.now() < deadline);
    assert.equal(late.error, TOO_MANY);
    assert.ok(late.retryAfter > 50 && late.retryAfter <= 60, JSON.stringify(late));
    const limited = guesser.received.filter(([e]) => e === 'rateLimited');
    assert.equal(limited.length, 990 + probes);
    assert.deepEqual(limited[0][1], { event: 'joinRoom', retryAfter: 60 });
    // One log line for the lock-out, not one per refusal.
    assert.equal(lockLines(server, 'wrong-ids', '127.0.0.2').length, 1);
    // Another address still gets the plain answer and into a room.
    const other = await from(server, certs, '127.0.0.3');
    assert.deepEqual(await h.ack(other, 'joinRoom', '0000000000', 'O'), { ok: false, error: 'no such room' });
    await live.relays();
    live.close();
    other.close();
    guesser.close();
  });

  it('shows the host at most the limit of a join-and-leave flood, and a real supporter still gets in', async () => {
    const hh = await h.host(server, certs);
    let shown = 0;
    hh.socket.on('requestAccess', () => { shown++; });
    const flooder = await from(server, certs, '127.0.0.4');
    const answers = [];
    for (let i = 0; i < 200; i++) {
      const a = await h.ack(flooder, 'joinRoom', hh.room, 'Flood');
      answers.push(a);
      if (a.ok) await h.ack(flooder, 'leaveRoom');
    }
    await h.flush(hh.socket);
    const t = tally(answers);
    console.log(`200 join-and-leave cycles from 127.0.0.4: ${JSON.stringify(t)}; the host was shown ${shown}`);
    // room-access-requests-per-address is 3 a minute.
    assert.deepEqual(t, { ok: 3, [`${TOO_MANY} 60`]: 197 });
    assert.equal(shown, 3);
    // Someone from elsewhere asks and is let in at once.
    const real = await from(server, certs, '127.0.0.5');
    const asked = h.next(hh.socket, 'requestAccess');
    const granted = h.next(real, 'accessGranted');
    assert.deepEqual(await h.ack(real, 'joinRoom', hh.room, 'Sam'), { ok: true, room: hh.room });
    assert.deepEqual(await asked, ['Sam']);
    hh.socket.emit('grantAccess', '');
    await granted;
    real.close();

    // Many addresses against one room: the room's own limit (6 a minute)
    // holds, whatever the number of addresses.
    const room2 = await h.host(server, certs);
    let shown2 = 0;
    room2.socket.on('requestAccess', () => { shown2++; });
    const answers2 = [];
    for (let a = 10; a < 20; a++) {
      const s = await from(server, certs, `127.0.0.${a}`);
      for (let i = 0; i < 3; i++) {
        const r = await h.ack(s, 'joinRoom', room2.room, 'Many');
        answers2.push(r);
        if (r.ok) await h.ack(s, 'leaveRoom');
      }
      s.close();
    }
    await h.flush(room2.socket);
    console.log(`30 cycles from 10 addresses: ${JSON.stringify(tally(answers2))}; the host was shown ${shown2}`);
    assert.equal(shown2, 6);
    assert.equal(answers2.filter((r) => r.ok).length, 6);
    assert.equal(lockLines(server, 'room-access-requests', room2.room).length, 1);
    hh.socket.close();
    room2.socket.close();
    flooder.close();
  });

  it('lets one address ask in many rooms, up to its own limit', async () => {
    const hosts = [];
    for (let i = 0; i < 25; i++) hosts.push(await h.host(server, certs));
    const s = await from(server, certs, '127.0.0.7');
    const answers = [];
    for (const hh of hosts) {
      const a = await h.ack(s, 'joinRoom', hh.room, 'Desk');
      answers.push(a);
      if (a.ok) await h.ack(s, 'leaveRoom');
    }
    console.log(`one join in each of 25 rooms from 127.0.0.7: ${JSON.stringify(tally(answers))}`);
    // access-requests is 20 a minute per address.
    assert.deepEqual(tally(answers), { ok: 20, [`${TOO_MANY} 60`]: 5 });
    for (const hh of hosts) hh.socket.close();
    s.close();
  });

  it('keeps room creation generous but limited, and refuses it without a room id', async () => {
    const s = await from(server, certs, '127.0.0.6');
    const ids = [];
    for (let i = 0; i < 120; i++) ids.push(await h.ack(s, 'createRoom', ''));
    assert.ok(ids.every((id) => /^\d{10}$/.test(id)));
    const limited = h.next(s, 'rateLimited');
    let answered = false;
    s.emit('createRoom', '', () => { answered = true; });
    assert.deepEqual(await limited, [{ event: 'createRoom', retryAfter: 60 }]);
    // resumeRoom is counted with createRoom and answered.
    const r = await h.connect(server, certs, { localAddress: '127.0.0.6' });
    assert.deepEqual(await h.ack(r, 'resumeRoom', ids[119], 'k'), { ok: false, error: TOO_MANY, retryAfter: 60 });
    await h.flush(s);
    assert.equal(answered, false);
    s.close();
    r.close();
  });
});

describe('the lock-out', () => {
  it('doubles on every new run-over, up to the cap, and is forgotten after quiet', async () => {
    const certs = h.makeCerts();
    // Three wrong ids a second; lock-outs of 1, 2, then at most 2 s, and
    // forgotten after 4 s of quiet.
    const server = await start(certs, ['--limit', 'wrong-ids=3/1', '--lockout-max', '2',
      '--limit', 'access-requests=1000/1', '--limit', 'room-access-requests=1000/1',
      '--limit', 'room-access-requests-per-address=1000/1']);
    try {
      const s = await from(server, certs, '127.0.0.2');
      // The probe joins a live room: refused while locked out, and not a
      // wrong id when not.
      const hh = await h.host(server, certs);
      const probe = async () => {
        const a = await h.ack(s, 'joinRoom', hh.room);
        if (a.ok) await h.ack(s, 'leaveRoom');
        return a;
      };
      const lockout = async () => {
        for (let i = 0; i < 3; i++) {
          assert.deepEqual(await h.ack(s, 'joinRoom', '0000000000'), { ok: false, error: 'no such room' });
        }
        const a = await h.ack(s, 'joinRoom', '0000000000');
        assert.equal(a.error, TOO_MANY);
        // Wait until the lock-out is over, then it counts afresh.
        const started = Date.now();
        while ((await probe()).error === TOO_MANY) await h.sleep(100);
        return [a.retryAfter, (Date.now() - started) / 1000];
      };
      const seen = [];
      for (let i = 0; i < 3; i++) seen.push(await lockout());
      await h.sleep(4500);
      seen.push(await lockout());
      console.log(`lock-outs (retryAfter s, measured s): ${JSON.stringify(seen)}`);
      assert.deepEqual(seen.map(([r]) => r), [1, 2, 2, 1]);
      // A lock-out lasts at least what it said, less a little for the time
      // the refusal took to arrive.
      for (const [r, measured] of seen) assert.ok(measured > r - 0.5, `${measured} s for ${r}`);
      assert.equal(lockLines(server, 'wrong-ids', '127.0.0.2').length, 4);
      s.close();
      hh.socket.close();
    } finally {
      await server.stop();
      certs.cleanup();
    }
  });

  it('rejects bad limit options', async () => {
    const certs = h.makeCerts();
    try {
      for (const bad of [['--limit', 'wrong-ids=10'], ['--limit', 'nothing=1/1'], ['--limit', 'open-connections=5/1'],
        ['--limit', 'messages=0/1'], ['--limit', 'rooms=1/x'], ['--lockout-max', '0']]) {
        await assert.rejects(start(certs, bad), /exited with 2/, bad.join(' '));
      }
    } finally {
      certs.cleanup();
    }
  });
});

describe('the client address', () => {
  it('is the peer, an IPv4 mapped address as IPv4, and an IPv6 address by its /64', () => {
    const { addressKey } = require('../lib/limits');
    for (const [addr, key] of [['127.0.0.2', '127.0.0.2'], ['::ffff:192.0.2.7', '192.0.2.7'],
      ['2001:db8:1:2:3:4:5:6', '2001:db8:1:2::/64'], ['2001:db8:1:2::9', '2001:db8:1:2::/64'],
      ['2001:db8::1', '2001:db8:0:0::/64'], ['::1', '0:0:0:0::/64'], ['fe80::1%eth0', 'fe80:0:0:0::/64']]) {
      assert.equal(addressKey(addr), key, addr);
    }
  });

  it('is the last X-Forwarded-For entry only with --trust-proxy', async () => {
    const certs = h.makeCerts();
    const guess = async (server, forwardedFor) => {
      const s = await h.connect(server, certs, { extraHeaders: { 'X-Forwarded-For': forwardedFor } });
      const answers = [];
      for (let i = 0; i < 12; i++) answers.push(await h.ack(s, 'joinRoom', '0000000000'));
      s.close();
      return tally(answers);
    };
    const locked = { 'no such room': 10, [`${TOO_MANY} 60`]: 2 };
    const refused = { [`${TOO_MANY} 60`]: 12 };
    try {
      const proxied = await start(certs, ['--trust-proxy']);
      // Each forwarded client has its own count; what it put in front of
      // the proxy's own entry does not matter.
      assert.deepEqual(await guess(proxied, '203.0.113.7'), locked);
      assert.deepEqual(await guess(proxied, '203.0.113.8'), locked);
      assert.deepEqual(await guess(proxied, '203.0.113.8, 203.0.113.7'), refused);
      assert.deepEqual(await guess(proxied, '203.0.113.7, 203.0.113.9'), locked);
      await proxied.stop();
      // Without it the header is the client's word: the peer counts.
      const direct = await start(certs);
      assert.deepEqual(await guess(direct, '203.0.113.7'), locked);
      assert.deepEqual(await guess(direct, '203.0.113.8'), refused);
      await direct.stop();
    } finally {
      certs.cleanup();
    }
  });
});

describe('limits across processes sharing Redis', () => {
  let certs;
  let redis;
  let servers;
  let dir;

  before(async () => {
    certs = h.makeCerts();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-limits-redis-'));
    redis = h.redisServer(await h.freePort(), dir);
    await redis.start();
    servers = [await start(certs, ['--redis', redis.url]), await start(certs, ['--redis', redis.url])];
  });
  after(async () => {
    await Promise.all((servers || []).map((s) => s.stop()));
    if (redis) await redis.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    certs.cleanup();
  });

  it('counts wrong ids and access requests spread over two processes once', async () => {
    const [a, b] = await Promise.all(servers.map((s) => from(s, certs, '127.0.0.2')));
    const answers = [];
    for (let i = 0; i < 40; i++) answers.push(await h.ack(i % 2 ? b : a, 'joinRoom', String(5550000000 + i), 'G'));
    const t = tally(answers);
    console.log(`40 wrong ids over two processes: ${JSON.stringify(t)}`);
    assert.deepEqual(t, { 'no such room': 10, [`${TOO_MANY} 60`]: 30 });

    // A room on the first process, flooded through both.
    const hh = await h.host(servers[0], certs);
    let shown = 0;
    hh.socket.on('requestAccess', () => { shown++; });
    const [fa, fb] = await Promise.all(servers.map((s) => from(s, certs, '127.0.0.3')));
    const flood = [];
    for (let i = 0; i < 40; i++) {
      const s = i % 2 ? fb : fa;
      const r = await h.ack(s, 'joinRoom', hh.room, 'Flood');
      flood.push(r);
      if (r.ok) await h.ack(s, 'leaveRoom');
    }
    await h.flush(hh.socket);
    console.log(`40 join-and-leave cycles over two processes: ${JSON.stringify(tally(flood))}; shown ${shown}`);
    assert.equal(shown, 3);
    // And a supporter on the second process still gets in.
    const real = await from(servers[1], certs, '127.0.0.4');
    assert.deepEqual(await h.ack(real, 'joinRoom', hh.room, 'Sam'), { ok: true, room: hh.room });
    for (const s of [a, b, fa, fb, real, hh.socket]) s.close();
  });

  it('counts in each process while Redis is away', async () => {
    await redis.stop();
    try {
      const s = await from(servers[0], certs, '127.0.0.5');
      const answers = [];
      for (let i = 0; i < 15; i++) answers.push(await h.ack(s, 'joinRoom', String(4440000000 + i)));
      // Without Redis no room can be looked up, so every id is wrong.
      assert.deepEqual(tally(answers), { 'no such room': 10, [`${TOO_MANY} 60`]: 5 });
      assert.match(servers[0].stderr, /limits: Redis unreachable .*counting in this process meanwhile/);
      s.close();
    } finally {
      await redis.start();
    }
  });
});
