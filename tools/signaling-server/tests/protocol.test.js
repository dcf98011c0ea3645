'use strict';
// Rooms, access requests and relaying against a real server process over TLS.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const WebSocket = require('ws');
const { describe, it, before, after, afterEach } = require('node:test');
const h = require('./harness');

describe('signaling server protocol', () => {
  let certs;
  let server;
  const sockets = [];
  const track = (s) => {
    sockets.push(s);
    return s;
  };
  const connect = async (opts) => track(await h.connect(server, certs, opts));
  const host = async () => {
    const x = await h.host(server, certs);
    track(x.socket);
    return x;
  };
  const granted = async (hh, name) => track(await h.grantedSupporter(server, certs, hh, name));
  const received = (s, event) => s.received.filter(([e]) => e === event).map(([, ...a]) => a);

  before(async () => {
    certs = h.makeCerts();
    server = await h.startServer(certs);
  });
  after(async () => {
    await server.stop();
    certs.cleanup();
  });
  afterEach(() => {
    for (const s of sockets.splice(0)) s.close();
    assert.ok(server.alive(), `server died: ${server.stderr}`);
  });

  it('sends the default STUN entry on every connection', async () => {
    const a = await connect();
    assert.deepEqual(a.servers, { urls: ['stun:127.0.0.1:3478'], username: '', password: '' });
  });

  it('hands out unguessable, unique 10-digit rooms and closes the old one on a new ask', async () => {
    const hosts = await Promise.all(Array.from({ length: 8 }, () => host()));
    const ids = new Set();
    for (const x of hosts) {
      ids.add(x.room);
      for (let i = 0; i < 20; i++) ids.add(await h.ack(x.socket, 'createRoom', ''));
    }
    assert.equal(ids.size, 8 * 21);
    for (const id of ids) assert.match(id, /^\d{10}$/);
    // Not sequential: the ids spread over the range.
    const sorted = [...ids].map(Number).sort((a, b) => a - b);
    assert.ok(sorted[sorted.length - 1] - sorted[0] > 1e8, 'ids are clustered');

    // Only each host's latest room is live.
    const s = await connect();
    assert.deepEqual(await h.ack(s, 'joinRoom', hosts[0].room, 'x'), { ok: false, error: 'no such room' });
    const latest = await h.ack(hosts[0].socket, 'createRoom', '');
    assert.equal((await h.ack(s, 'joinRoom', latest, 'x')).ok, true);
  });

  it('announces a request to the host and delivers the grant to that supporter', async () => {
    const hh = await host();
    const s = await connect();
    const requested = h.next(hh.socket, 'requestAccess');
    assert.deepEqual(await h.ack(s, 'joinRoom', ` ${hh.room} `, 'Ann \'O"Brien\\\n</script>'),
        { ok: true, room: hh.room });
    // Control characters do not reach the host; quotes and the rest do.
    assert.deepEqual(await requested, ['Ann \'O"Brien\\ </script>']);
    const grantedEvt = h.next(s, 'accessGranted');
    hh.socket.emit('grantAccess', '');
    assert.deepEqual(await grantedEvt, [hh.room]);
  });

  it('shows the host a name without control, format or direction characters', async () => {
    const hh = await host();
    const s = await connect();
    // [what the supporter sent, what the host is shown]
    const cases = [
      ['Sam Lee', 'Sam Lee'],
      ['Юлия 山田 Zoë محمد 😀', 'Юлия 山田 Zoë محمد 😀'],
      ['x'.repeat(64), 'x'.repeat(64)],
      // Reads "bank payment Sam from IT" where the override is obeyed.
      ['\u202eTI morf maS tnemyap knab', 'TI morf maS tnemyap knab'],
      ['a\u202ab\u202bc\u202cd\u202de', 'abcde'],
      ['a\u2066b\u2067c\u2068d\u2069e', 'abcde'],
      ['a\u200eb\u200fc\u061cd', 'abcd'],
      ['Sam\u200b\u200c\u200d\u2060 Lee\ufeff', 'Sam Lee'],
      ['\ufeffsoft\u00adhyphen\u180e', 'softhyphen'],
      ['tag\u{e0041}\u{e007f}s', 'tags'],
      ['\ud83d\udc69\u200d\ud83d\udcbb dev', '\ud83d\udc69\ud83d\udcbb dev'],
      ['lone\ud800 \udc00surrogates', 'lone surrogates'],
      ['line\u2028para\u2029end', 'line para end'],
      ['tab\there\r\nnext\u0085x\u007f\u0000', 'tab here next x'],
      ['  many     spaces\u00a0\u2003\u3000here  ', 'many spaces here'],
      ['x'.repeat(30) + '\u200b'.repeat(34), 'x'.repeat(30)],
      ['\u200b\u202e\u2066\u2069\u2028', 'Supporter'],
      ['\u3164\u115f \u1160\uffa0', 'Supporter'],
      ['   ', 'Supporter'],
      ['', 'Supporter'],
    ];
    for (const [sent, shown] of cases) {
      const requested = h.next(hh.socket, 'requestAccess');
      assert.deepEqual(await h.ack(s, 'joinRoom', hh.room, sent), { ok: true, room: hh.room }, JSON.stringify(sent));
      assert.deepEqual(await requested, [shown], JSON.stringify(sent));
      assert.deepEqual(await h.ack(s, 'leaveRoom'), { ok: true });
    }
    // The limit holds for what was sent, before any cleaning.
    assert.deepEqual(await h.ack(s, 'joinRoom', hh.room, `${'x'.repeat(60)}${'\u200b'.repeat(5)}`),
        { ok: false, error: 'name must be a string of at most 64 characters' });
  });

  it('delivers a denial, after which the supporter may ask again', async () => {
    const hh = await host();
    const s = await connect();
    await h.ack(s, 'joinRoom', hh.room, '');
    assert.deepEqual(await h.next(hh.socket, 'requestAccess'), ['Supporter']);
    const denied = h.next(s, 'accessDenied');
    hh.socket.emit('denyAccess', '');
    assert.deepEqual(await denied, [hh.room, 'denied']);
    // Denied means no relay.
    assert.deepEqual(await h.ack(s, 'message', 'hello'), { ok: false, error: 'no granted session' });
    assert.equal((await h.ack(s, 'joinRoom', hh.room, 'again')).ok, true);
    assert.deepEqual(await h.next(hh.socket, 'requestAccess'), ['again']);
  });

  it('holds one request per room: others are busy, a stray decision grants nobody', async () => {
    const hh = await host();
    // A decision with nothing pending is ignored, not remembered for later.
    hh.socket.emit('grantAccess', '');
    const a = await connect();
    const b = await connect();
    assert.equal((await h.ack(a, 'joinRoom', hh.room, 'a')).ok, true);
    await h.flush(hh.socket, a);
    assert.equal(received(a, 'accessGranted').length, 0);
    assert.deepEqual(await h.ack(b, 'joinRoom', hh.room, 'b'), { ok: false, error: 'room busy' });
    assert.deepEqual(await h.ack(a, 'joinRoom', hh.room, 'a'), { ok: false, error: 'already in a room' });
    await h.flush(hh.socket);
    assert.deepEqual(received(hh.socket, 'requestAccess'), [['a']]);
    // The decision goes to the pending one only.
    hh.socket.emit('grantAccess', '');
    await h.next(a, 'accessGranted');
    await h.flush(b);
    assert.equal(received(b, 'accessGranted').length + received(b, 'accessDenied').length, 0);
    // While a session runs the room stays busy, and a further decision (the
    // host answering some other request) leaves the session alone.
    assert.deepEqual(await h.ack(b, 'joinRoom', hh.room, 'b'), { ok: false, error: 'room busy' });
    hh.socket.emit('denyAccess', '');
    hh.socket.emit('grantAccess', '');
    await h.flush(hh.socket, a);
    assert.deepEqual(received(a, 'accessGranted').length, 1);
    assert.deepEqual(received(a, 'accessDenied'), []);
    assert.deepEqual(await h.ack(a, 'message', 'still here'), { ok: true });
  });

  it('relays messages both ways between a host and its granted supporter only', async () => {
    const h1 = await host();
    const h2 = await host();
    const s1 = await granted(h1, 's1');
    const s2 = await granted(h2, 's2');
    const bystander = await connect();

    const offer = JSON.stringify({ type: 'offer', sdp: 'v=0\r\n'.repeat(2000) });
    const atHost = h.next(h1.socket, 'message');
    assert.deepEqual(await h.ack(s1, 'message', offer), { ok: true });
    assert.deepEqual(await atHost, [offer]);
    const atSupporter = h.next(s1, 'message');
    h1.socket.emit('message', '{"candidate":"c"}');
    assert.deepEqual(await atSupporter, ['{"candidate":"c"}']);

    await h.flush(h1.socket, s1, h2.socket, s2, bystander);
    for (const other of [h2.socket, s2, bystander]) {
      assert.deepEqual(received(other, 'message'), [], 'relayed outside the session');
    }
  });

  it('refuses messages from sockets outside a granted session', async () => {
    const hh = await host();
    const pending = await connect();
    await h.ack(pending, 'joinRoom', hh.room, 'p');
    const outsider = await connect();
    const otherHost = await host();

    assert.deepEqual(await h.ack(pending, 'message', 'offer'), { ok: false, error: 'no granted session' });
    assert.deepEqual(await h.ack(outsider, 'message', 'offer'), { ok: false, error: 'no granted session' });
    // A host without a granted supporter has nobody to talk to either.
    assert.deepEqual(await h.ack(hh.socket, 'message', 'x'), { ok: false, error: 'no granted session' });
    // Extra arguments naming another room change nothing.
    assert.deepEqual(await h.ack(outsider, 'message', 'offer', otherHost.room), { ok: false, error: 'no granted session' });
    // Decisions belong to the room's host only.
    outsider.emit('grantAccess', '');
    otherHost.socket.emit('grantAccess', '');
    pending.emit('grantAccess', '');
    await h.flush(outsider, otherHost.socket, pending, hh.socket);
    assert.equal(received(pending, 'accessGranted').length, 0);
    assert.deepEqual(received(hh.socket, 'message'), []);
    assert.deepEqual(received(otherHost.socket, 'message'), []);
    // Roles do not mix.
    assert.deepEqual(await h.ack(hh.socket, 'joinRoom', otherHost.room, 'h'), { ok: false, error: 'socket is a host' });
    pending.emit('createRoom', '', () => assert.fail('a supporter got a room'));
    await h.flush(pending);
  });

  it('tells the host BYE when its granted supporter leaves, by disconnect or leaveRoom', async () => {
    for (const how of ['disconnect', 'leaveRoom']) {
      const hh = await host();
      const s = await granted(hh);
      const bye = h.next(hh.socket, 'message');
      if (how === 'disconnect') s.close();
      else assert.deepEqual(await h.ack(s, 'leaveRoom'), { ok: true });
      assert.deepEqual(await bye, ['BYE'], how);
      // The room is free again and the host gets exactly one BYE.
      const next = await connect();
      assert.equal((await h.ack(next, 'joinRoom', hh.room, 'n')).ok, true, how);
      await h.flush(hh.socket);
      assert.deepEqual(received(hh.socket, 'message'), [['BYE']], how);
    }
  });

  it('tells the host when a pending request is withdrawn; a new join is a new request', async () => {
    const hh = await host();
    for (const how of ['leaveRoom', 'disconnect']) {
      const s = await connect();
      const requested = h.next(hh.socket, 'requestAccess');
      await h.ack(s, 'joinRoom', hh.room, 'Sam');
      assert.deepEqual(await requested, ['Sam'], how);
      const withdrawn = h.next(hh.socket, 'requestWithdrawn');
      if (how === 'disconnect') s.close();
      else assert.deepEqual(await h.ack(s, 'leaveRoom'), { ok: true });
      assert.deepEqual(await withdrawn, ['left'], how);
      // Somebody else with the same name: the host is asked afresh.
      const next = await connect();
      const again = h.next(hh.socket, 'requestAccess');
      assert.equal((await h.ack(next, 'joinRoom', hh.room, 'Sam')).ok, true, how);
      assert.deepEqual(await again, ['Sam'], how);
      const withdrawnAgain = h.next(hh.socket, 'requestWithdrawn');
      assert.deepEqual(await h.ack(next, 'leaveRoom'), { ok: true });
      await withdrawnAgain;
    }
    // The host's own answer, and a granted supporter leaving, withdraw nothing.
    const d = await connect();
    await h.ack(d, 'joinRoom', hh.room, 'd');
    await h.next(hh.socket, 'requestAccess');
    hh.socket.emit('denyAccess', '');
    await h.next(d, 'accessDenied');
    const g = await granted(hh, 'g');
    const bye = h.next(hh.socket, 'message');
    assert.deepEqual(await h.ack(g, 'leaveRoom'), { ok: true });
    assert.deepEqual(await bye, ['BYE']);
    await h.flush(hh.socket);
    assert.deepEqual(received(hh.socket, 'requestWithdrawn'), [['left'], ['left'], ['left'], ['left']]);
    assert.deepEqual(received(hh.socket, 'message'), [['BYE']]);
  });

  it('ends a session on either side\'s BYE without a second BYE later', async () => {
    const hh = await host();
    const s = await granted(hh);
    const atHost = h.next(hh.socket, 'message');
    s.emit('message', 'BYE');
    assert.deepEqual(await atHost, ['BYE']);
    assert.deepEqual(await h.ack(s, 'message', 'offer'), { ok: false, error: 'no granted session' });
    s.close();
    await h.flush(hh.socket);
    assert.deepEqual(received(hh.socket, 'message'), [['BYE']]);

    // Only exactly "BYE" ends it.
    const s2 = await granted(hh);
    for (const text of ['BYE ', 'bye']) {
      const got = h.next(hh.socket, 'message');
      assert.deepEqual(await h.ack(s2, 'message', text), { ok: true });
      assert.deepEqual(await got, [text]);
    }
    const atSupporter = h.next(s2, 'message');
    hh.socket.emit('message', 'BYE');
    assert.deepEqual(await atSupporter, ['BYE']);
    assert.deepEqual(await h.ack(s2, 'message', 'x'), { ok: false, error: 'no granted session' });
  });

  it('tells the supporter when the host leaves or replaces its room', async () => {
    const hh = await host();
    const s = await granted(hh);
    const closed = h.next(s, 'roomClosed');
    const bye = h.next(hh.socket, 'message');
    const newRoom = await h.ack(hh.socket, 'createRoom', '');
    assert.notEqual(newRoom, hh.room);
    assert.deepEqual(await closed, [hh.room, 'replaced']);
    // The host's relay to that supporter is gone, so it hears BYE too.
    assert.deepEqual(await bye, ['BYE']);

    const s2 = await connect();
    await h.ack(s2, 'joinRoom', newRoom, 'p');
    const closed2 = h.next(s2, 'roomClosed');
    hh.socket.close();
    assert.deepEqual(await closed2, [newRoom, 'host left']);
    assert.deepEqual(await h.ack(s2, 'message', 'x'), { ok: false, error: 'no granted session' });
  });
});

describe('signaling server configuration', () => {
  it('sends the configured TURN entry and never prints its password', async () => {
    const certs = h.makeCerts();
    const servers = { urls: ['turn:127.0.0.1:3478?transport=udp', 'stun:127.0.0.1:3478'],
      username: 'deskhelp', password: 'pw-Zq81-secret' };
    const server = await h.startServer(certs, ['--servers', JSON.stringify(servers), '--trace']);
    try {
      const a = await h.connect(server, certs);
      assert.deepEqual(a.servers, servers);
      // A relayed text shows up in the trace only by its length.
      const hh = await h.host(server, certs);
      const s = await h.grantedSupporter(server, certs, hh);
      await h.ack(s, 'message', 'a=ice-pwd:topsecretvalue');
      for (const x of [a, hh.socket, s]) x.close();
    } finally {
      await server.stop();
      certs.cleanup();
    }
    assert.match(server.stderr, /trace \S+ "createRoom" \[""\] ack=yes/);
    assert.match(server.stderr, /"message" \["<text 24 chars>"\]/);
    const printed = server.stdout + server.stderr;
    assert.ok(printed.includes('username="deskhelp"'), printed);
    assert.ok(!printed.includes('pw-Zq81-secret'), 'password printed');
    assert.ok(!printed.includes('topsecretvalue'), 'relayed text printed');
  });

  it('leaves out URLs no peer could use, and sends no entry when none is left', async () => {
    const certs = h.makeCerts();
    const stun = 'stun:127.0.0.1:3478';
    const turn = 'turn:[::1]:3478?transport=tcp';
    // [setting, what clients get (null: no "servers" at all), warnings]
    const cases = [
      [{ urls: [] }, null, 0],
      [{ username: '', password: '' }, null, 1],
      [{ urls: [''] }, null, 2],
      [{ urls: ['', '  ', 'http://x', 'stun:', 'stun://x', 'stun:x:0', 'stun:x:99999', 'stun:x?transport=udp',
        'stun:a b', stun] }, { urls: [stun], username: '', password: '' }, 9],
      [{ urls: [stun, turn] }, { urls: [stun], username: '', password: '' }, 1],
      [{ urls: [turn, 'turns:t.example:5349', 'stuns:s.example'], username: 'u', password: 'p' },
        { urls: [turn, 'turns:t.example:5349', 'stuns:s.example'], username: 'u', password: 'p' }, 0],
    ];
    const file = `${certs.dir}/ice.json`;
    try {
      for (const [setting, sent, warnings] of cases) {
        fs.writeFileSync(file, JSON.stringify(setting));
        const server = await h.startServer(certs, ['--servers-file', file]);
        const what = JSON.stringify(setting);
        try {
          const got = [];
          const socket = await new Promise((resolve, reject) => {
            const s = require('socket.io-client').io(`https://localhost:${server.port}`, {
              path: '/signaling/', transports: ['websocket'], ca: fs.readFileSync(certs.ca),
              reconnection: false, forceNew: true });
            s.on('servers', (x) => got.push(x));
            s.once('connect', () => resolve(s));
            s.once('connect_error', reject);
          });
          // "servers" comes before any answer, if at all.
          await h.ack(socket, 'joinRoom', 'none', 'x');
          socket.close();
          assert.deepEqual(got, sent ? [sent] : [], what);
        } finally {
          await server.stop();
        }
        assert.equal((server.stderr.match(/signaling: servers: /g) || []).length, warnings,
            `${what}: ${server.stderr}`);
        if (!sent) assert.match(server.stderr, /servers none \(clients use their own addresses only\)/, what);
      }
    } finally {
      certs.cleanup();
    }
  });

  it('denies a request the host leaves unanswered and frees the room', async () => {
    const certs = h.makeCerts();
    const server = await h.startServer(certs, ['--request-timeout', '300']);
    const sockets = [];
    try {
      const hh = await h.host(server, certs);
      const a = await h.connect(server, certs);
      sockets.push(hh.socket, a);
      const withdrawn = h.next(hh.socket, 'requestWithdrawn', 3000);
      await h.ack(a, 'joinRoom', hh.room, 'a');
      assert.deepEqual(await h.next(a, 'accessDenied', 3000), [hh.room, 'timeout']);
      assert.deepEqual(await withdrawn, ['timeout']);
      // A late answer does not grant the timed-out supporter.
      hh.socket.emit('grantAccess', '');
      await h.flush(hh.socket, a);
      assert.equal(a.received.filter(([e]) => e === 'accessGranted').length, 0);
      const b = await h.connect(server, certs);
      sockets.push(b);
      const requested = h.next(hh.socket, 'requestAccess');
      assert.equal((await h.ack(b, 'joinRoom', hh.room, 'b')).ok, true);
      assert.deepEqual(await requested, ['b']);
    } finally {
      for (const x of sockets) x.close();
      await server.stop();
      certs.cleanup();
    }
  });

  it('runs the heartbeat at the configured interval and drops a silent client', async () => {
    const certs = h.makeCerts();
    const server = await h.startServer(certs, ['--ping-interval', '200', '--ping-timeout', '400']);
    const raw = (answerPings) => new Promise((resolve, reject) => {
      const ws = new WebSocket(`wss://localhost:${server.port}/signaling/?EIO=4&transport=websocket`,
          { ca: fs.readFileSync(certs.ca) });
      const seen = { open: null, pings: 0, closedAfterMs: null };
      const start = Date.now();
      ws.on('message', (d) => {
        const text = d.toString();
        if (text[0] === '0') seen.open = JSON.parse(text.slice(1));
        if (text === '2') {
          seen.pings++;
          if (answerPings) ws.send('3');
        }
      });
      ws.on('open', () => ws.send('40'));
      ws.on('error', reject);
      ws.on('close', () => { seen.closedAfterMs = Date.now() - start; });
      setTimeout(() => {
        resolve({ ...seen }); // before our own close below
        ws.terminate();
      }, 1500);
    });
    try {
      const [live, silent] = await Promise.all([raw(true), raw(false)]);
      assert.equal(live.open.pingInterval, 200);
      assert.equal(live.open.pingTimeout, 400);
      assert.ok(live.pings >= 3, `only ${live.pings} pings`);
      assert.equal(live.closedAfterMs, null, 'a client answering pings was dropped');
      assert.equal(silent.pings, 1);
      assert.ok(silent.closedAfterMs !== null && silent.closedAfterMs < 1400, `silent: ${silent.closedAfterMs}`);
    } finally {
      await server.stop();
      certs.cleanup();
    }
  });

  it('refuses bad options with a message and exit code 2', async () => {
    const certs = h.makeCerts();
    try {
      const cases = [
        ['--servers', '{"urls":"stun:x"}'],
        ['--servers', 'not json'],
        ['--servers', '{"urls":[],"password":1}'],
        ['--tls-min', 'TLSv1.1'],
        ['--tls-min', 'TLSv1.3', '--tls-max', 'TLSv1.2'],
        ['--port', '70000'],
        ['--ping-interval', '0'],
        ['--request-timeout', 'soon'],
        ['--resume-grace', '-1'],
        ['--bogus', '1'],
        ['--supporter-dir', '/tmp'],
      ];
      for (const args of cases) {
        await assert.rejects(h.startServer(certs, args), /exited with 2: server\.js: /, args.join(' '));
      }
    } finally {
      certs.cleanup();
    }
  });
});
