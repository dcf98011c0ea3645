'use strict';
// Hostile input never brings the server down: malformed Socket.IO and
// Engine.IO packets, wrong argument types, oversized payloads.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { describe, it, before, after } = require('node:test');
const WebSocket = require('ws');
const h = require('./harness');

describe('signaling server under bad input', () => {
  let certs;
  let server;

  before(async () => {
    certs = h.makeCerts();
    // --trace also puts every hostile event through the trace log.
    server = await h.startServer(certs, ['--trace']);
  });
  after(async () => {
    await server.stop();
    certs.cleanup();
  });

  // The normal flow still works end to end.
  async function assertServes() {
    assert.ok(server.alive(), `server died: ${server.stderr}`);
    const hh = await h.host(server, certs);
    const s = await h.grantedSupporter(server, certs, hh);
    const got = h.next(hh.socket, 'message');
    await h.ack(s, 'message', 'ping');
    assert.deepEqual(await got, ['ping']);
    hh.socket.close();
    s.close();
  }

  it('refuses events with wrong, missing or oversized arguments', async () => {
    const hh = await h.host(server, certs);
    const s = await h.grantedSupporter(server, certs, hh);
    const stranger = await h.connect(server, certs);
    const big = 'x'.repeat(300 * 1024);
    // [socket, args, expected ack or undefined when no ack may come]
    const cases = [
      [stranger, ['createRoom'], undefined],
      [stranger, ['createRoom', 5], undefined],
      [stranger, ['createRoom', { a: 1 }], undefined],
      [stranger, ['createRoom', 'x'.repeat(1000)], undefined],
      [stranger, ['createRoom', Buffer.from('')], undefined],
      [stranger, ['joinRoom'], 'room id must be a string'],
      [stranger, ['joinRoom', null, null], 'room id must be a string'],
      [stranger, ['joinRoom', [hh.room], 'n'], 'room id must be a string'],
      [stranger, ['joinRoom', { room: hh.room }], 'room id must be a string'],
      [stranger, ['joinRoom', Buffer.from(hh.room)], 'room id must be a string'],
      [stranger, ['joinRoom', 'x'.repeat(100), 'n'], 'room id must be a string'],
      [stranger, ['joinRoom', hh.room, 5], 'name must be a string of at most 64 characters'],
      [stranger, ['joinRoom', hh.room, 'n'.repeat(65)], 'name must be a string of at most 64 characters'],
      [stranger, ['joinRoom', '', 'n'], 'no such room'],
      [stranger, ['leaveRoom'], 'not in a room'],
      [s, ['message'], 'message must be one string'],
      [s, ['message', 5], 'message must be one string'],
      [s, ['message', null], 'message must be one string'],
      [s, ['message', { sdp: 'x' }], 'message must be one string'],
      [s, ['message', ['BYE']], 'message must be one string'],
      [s, ['message', Buffer.from('BYE')], 'message must be one string'],
      [s, ['message', big], 'message must be one string'],
    ];
    for (const [socket, args, error] of cases) {
      let answer;
      socket.emit(...args, (a) => { answer = a; });
      await h.flush(socket);
      if (error === undefined) assert.equal(answer, undefined, JSON.stringify(args).slice(0, 80));
      else assert.deepEqual(answer, { ok: false, error }, JSON.stringify(args).slice(0, 80));
    }
    // Events without an ack, unknown events and server-to-client names.
    for (const args of [['message'], ['message', 7], ['grantAccess'], ['denyAccess', {}],
      ['grantAccess', Buffer.from('x')], ['noSuchEvent', 1, 2], ['servers', {}],
      ['requestAccess', 'x'], ['accessGranted', hh.room], ['roomClosed']]) {
      stranger.emit(...args);
      s.emit(...args);
    }
    stranger.emit('leaveRoom');
    await h.flush(stranger, s, hh.socket);
    // None of it reached the host, and the session still runs.
    assert.deepEqual(hh.socket.received.filter(([e]) => !['servers', 'roomKey', 'requestAccess'].includes(e)), []);
    const got = h.next(hh.socket, 'message');
    assert.deepEqual(await h.ack(s, 'message', 'still fine'), { ok: true });
    assert.deepEqual(await got, ['still fine']);
    for (const x of [hh.socket, s, stranger]) x.close();
    await assertServes();
  });

  it('drops a client whose packet exceeds maxPayload and keeps serving others', async () => {
    const hh = await h.host(server, certs);
    const s = await h.grantedSupporter(server, certs, hh);
    const dropped = h.next(s, 'disconnect', 5000);
    const bye = h.next(hh.socket, 'message', 5000);
    s.emit('message', 'x'.repeat(1_100_000));
    await dropped;
    // The host lost its supporter, and nothing of the huge text arrived.
    assert.deepEqual(await bye, ['BYE']);
    hh.socket.close();
    await assertServes();
  });

  // Raw Engine.IO over the WebSocket, past what socket.io-client would send.
  function rawSocket() {
    const ws = new WebSocket(`wss://localhost:${server.port}/signaling/?EIO=4&transport=websocket`,
        { ca: fs.readFileSync(certs.ca), maxPayload: 0 });
    const frames = [];
    ws.on('message', (d) => frames.push(d.toString()));
    const closed = new Promise((resolve) => ws.on('close', resolve));
    const opened = new Promise((resolve, reject) => {
      ws.once('error', reject);
      ws.once('message', () => resolve());
    });
    return { ws, frames, closed, opened };
  }

  it('survives malformed Engine.IO and Socket.IO packets', async () => {
    const packets = [
      '', '4', '40', '41', '42', '42[', '42{}', '42"x"', '42[]', '42[1,2]', '42[null]',
      '42["message"', '42["message",{"_placeholder":true,"num":0}]', '421-[', '451-["message",{"_placeholder":true,"num":5}]',
      '451-["createRoom",{"_placeholder":true,"num":0}]', '4999999999999999999["createRoom",""]',
      '42["createRoom",""', '42/nope,["createRoom",""]', '43', '43abc[', '431[]', '49', '4x',
      'x', '0', '1', '2', '3', '5', '6', '7', '\u0000', '42["__proto__",{}]', '42["constructor"]',
      '42["joinRoom",{"__proto__":{"ok":true}},"n"]',
      '42' + '['.repeat(200000) + ']'.repeat(200000),
      '42["message",' + '{"a":'.repeat(100000) + '1' + '}'.repeat(100000) + ']',
      Buffer.from([0xff, 0x00, 0x01]), Buffer.alloc(70000, 7),
    ];
    await Promise.all(packets.map(async (p) => {
      const r = rawSocket();
      await r.opened;
      r.ws.send('40');
      if (Buffer.isBuffer(p)) r.ws.send(p);
      else r.ws.send(p);
      // Whatever happens to this connection, a valid request after it must
      // either be answered or find the connection closed, never hang.
      r.ws.send('420["createRoom",""]');
      await Promise.race([r.closed, h.sleep(500)]);
      r.ws.terminate();
    }));
    await assertServes();
  });

  // A second WebSocket naming a live session's Engine.IO id. Resolves with
  // how far it got: 'refused' (HTTP error), 'closed' before the probe was
  // answered, or 'upgraded' once the server answered the probe and the
  // upgrade packet went out.
  function hijack(sid) {
    return new Promise((resolve) => {
      const ws = new WebSocket(`wss://localhost:${server.port}/signaling/?EIO=4&transport=websocket&sid=${sid}`,
          { ca: fs.readFileSync(certs.ca) });
      let state = 'closed';
      ws.on('unexpected-response', (req, res) => {
        state = `refused ${res.statusCode}`;
        res.resume();
        ws.terminate();
      });
      ws.on('error', () => {});
      ws.on('open', () => ws.send('2probe'));
      ws.on('message', (d) => {
        if (d.toString() !== '3probe') return;
        ws.send('5');
        state = 'upgraded';
        setTimeout(() => ws.terminate(), 300);
      });
      ws.on('close', () => resolve({ state }));
    });
  }

  it('refuses a second transport for a session already on WebSocket', async () => {
    const hh = await h.host(server, certs);
    const s = await h.grantedSupporter(server, certs, hh);
    for (const victim of [hh.socket, s]) {
      const sid = victim.io.engine.id;
      assert.equal(victim.io.engine.transport.name, 'websocket');
      assert.match((await hijack(sid)).state, /^refused 4\d\d$/);
      assert.equal(victim.io.engine.id, sid);
    }
    // Both keep their session, and the relay still runs between them.
    const atHost = h.next(hh.socket, 'message');
    assert.deepEqual(await h.ack(s, 'message', 'mine'), { ok: true });
    assert.deepEqual(await atHost, ['mine']);
    const atSupporter = h.next(s, 'message');
    hh.socket.emit('message', 'still mine');
    assert.deepEqual(await atSupporter, ['still mine']);
    assert.ok(hh.socket.connected && s.connected);

    // A browser's polling session still upgrades to WebSocket once, and no
    // further transport is taken after that.
    const browser = await h.connect(server, certs, { transports: ['polling', 'websocket'] });
    for (const deadline = Date.now() + 5000; browser.io.engine.transport.name !== 'websocket';) {
      assert.ok(Date.now() < deadline, 'the polling session never upgraded');
      await h.sleep(20);
    }
    assert.match((await hijack(browser.io.engine.id)).state, /^refused 4\d\d$/);
    assert.equal((await h.ack(browser, 'joinRoom', hh.room, 'b')).error, 'room busy');
    for (const x of [hh.socket, s, browser]) x.close();
    await assertServes();
  });

  it('handles many clients coming and going abruptly', async () => {
    const hh = await h.host(server, certs);
    const raws = [];
    for (let i = 0; i < 30; i++) {
      const r = rawSocket();
      raws.push(r);
      await r.opened;
      r.ws.send('40');
      r.ws.send(`421["joinRoom","${hh.room}","r${i}"]`);
    }
    await h.flush(hh.socket);
    for (const r of raws) r.ws.terminate();
    // Only one got to the host; once all are cut off the room is free again.
    const s = await h.connect(server, certs);
    let answer;
    for (const deadline = Date.now() + 5000; Date.now() < deadline; await h.sleep(50)) {
      answer = await h.ack(s, 'joinRoom', hh.room, 'later');
      if (answer.ok || answer.error !== 'room busy') break;
    }
    assert.deepEqual(answer, { ok: true, room: hh.room });
    await h.flush(hh.socket);
    const requests = hh.socket.received.filter(([e]) => e === 'requestAccess');
    assert.deepEqual(requests.slice(0, -1).length, 1, JSON.stringify(requests));
    assert.deepEqual(requests.at(-1), ['requestAccess', 'later']);
    hh.socket.close();
    s.close();
    await assertServes();
  });
});
