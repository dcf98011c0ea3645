'use strict';
// Flooding costs the other rooms nothing: a 100 MB message (WebSocket and
// long-polling), 10 000 connections from one address, new sessions too
// fast, and slow clients (a TLS handshake never sent, HTTP headers one byte
// a second, a supporter that never reads). The server's RSS is printed
// before and after each.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const tls = require('node:tls');
const { describe, it, before, after } = require('node:test');
const WebSocket = require('ws');
const h = require('./harness');

const MB = 1024 * 1024;
const rssMb = (server) =>
  Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${server.child.pid}/status`, 'utf8'))[1]) / 1024;
const start = (certs, args = []) => h.startServer(certs, args, h.SERVER_JS, { defaultLimits: true });

// Resolves when `sock` closes, with the seconds since `since`.
const closed = (sock, since) => new Promise((resolve) => {
  sock.once('close', () => resolve((Date.now() - since) / 1000));
});

function httpsGet(server, certs, localAddress, pathname) {
  return new Promise((resolve, reject) => {
    const req = https.get({ host: '127.0.0.1', servername: 'localhost', port: server.port, path: pathname,
      ca: fs.readFileSync(certs.ca), localAddress, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
  });
}

describe('flooding', () => {
  let certs;
  let server;
  let live;

  before(async () => {
    certs = h.makeCerts();
    server = await start(certs);
    live = await h.relayingSession(server, certs);
  });
  after(async () => {
    live.close();
    await server.stop();
    certs.cleanup();
  });

  it('refuses a 100 MB message over WebSocket and long-polling at no cost to other rooms', async () => {
    const before = rssMb(server);
    const big = 'x'.repeat(100 * MB);
    // WebSocket: one frame of 100 MB after the namespace connect.
    const ws = new WebSocket(`wss://localhost:${server.port}/signaling/?EIO=4&transport=websocket`,
      { ca: fs.readFileSync(certs.ca) });
    ws.on('error', () => {});
    await new Promise((resolve) => ws.once('message', resolve));
    ws.send('40');
    const wsClosed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
    ws.send(`42["message",${JSON.stringify(big)}]`);
    const code = await wsClosed;
    // Long-polling: a session, then a POST of 100 MB.
    const open = await new Promise((resolve, reject) => {
      https.get({ host: '127.0.0.1', servername: 'localhost', port: server.port,
        path: '/signaling/?EIO=4&transport=polling', ca: fs.readFileSync(certs.ca), agent: false }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve(JSON.parse(body.slice(1))));
      }).on('error', reject);
    });
    const posted = await new Promise((resolve) => {
      const req = https.request({ host: '127.0.0.1', servername: 'localhost', port: server.port, method: 'POST',
        path: `/signaling/?EIO=4&transport=polling&sid=${open.sid}`, ca: fs.readFileSync(certs.ca), agent: false,
        headers: { 'Content-Type': 'text/plain;charset=UTF-8' } }, (res) => {
        res.resume();
        resolve(`HTTP ${res.statusCode}`);
      });
      req.on('error', (e) => resolve(e.code || e.message));
      const chunk = Buffer.alloc(MB, 'x');
      let sent = 0;
      const more = () => {
        while (sent < 100) {
          sent++;
          if (!req.write(chunk)) return req.once('drain', more);
        }
        return req.end();
      };
      more();
    });
    await live.relays();
    const afterRss = rssMb(server);
    console.log(`100 MB message: WebSocket closed with ${code}, POST answered ${posted}; ` +
      `server RSS ${before.toFixed(1)} MB before, ${afterRss.toFixed(1)} MB after`);
    assert.equal(code, 1009);
    assert.ok(/^HTTP 413$|ECONNRESET|EPIPE/.test(posted), posted);
    assert.ok(afterRss - before < 50, `RSS grew ${afterRss - before} MB`);
    assert.ok(server.alive());
  });

  it('cuts 10 000 connections from one address down to the limit while other rooms work', async () => {
    const nofile = Number(execFileSync('/bin/sh', ['-c', 'ulimit -Sn']).toString());
    assert.ok(nofile > 10500, `10 000 connections need more descriptors than ulimit -n ${nofile}`);
    const before = rssMb(server);
    const socks = [];
    const cut = [];
    const t0 = Date.now();
    for (let batch = 0; batch < 20; batch++) {
      const opened = [];
      for (let i = 0; i < 500; i++) {
        const sock = net.connect({ host: '127.0.0.1', port: server.port, localAddress: '127.0.0.2' });
        sock.on('error', () => {});
        sock.on('close', () => cut.push(sock));
        socks.push(sock);
        opened.push(new Promise((resolve) => { sock.once('connect', resolve); sock.once('close', resolve); }));
      }
      await Promise.all(opened);
    }
    // Every connection past the cap is closed by the server at once.
    const cap = 2 * 256;
    const deadline = Date.now() + 20000;
    while (cut.length < socks.length - cap && Date.now() < deadline) await h.sleep(50);
    const during = rssMb(server);
    // Meanwhile the address gets no session, and others do.
    await assert.rejects(h.connect(server, certs, { localAddress: '127.0.0.2' }));
    await live.relays();
    const other = await h.relayingSession(server, certs);
    await other.relays();
    other.close();
    console.log(`10 000 connections from 127.0.0.2 in ${(Date.now() - t0) / 1000} s: ${cut.length} closed by ` +
      `the server, ${socks.length - cut.length} kept; server RSS ${before.toFixed(1)} MB before, ` +
      `${during.toFixed(1)} MB during`);
    assert.equal(socks.length - cut.length, cap);
    for (const s of socks) s.destroy();
    // Once they are gone the address may connect again.
    let again = null;
    while (!again && Date.now() < deadline + 10000) {
      again = await h.connect(server, certs, { localAddress: '127.0.0.2' }).catch(() => null);
      if (!again) await h.sleep(100);
    }
    assert.ok(again, 'no connection from 127.0.0.2 after the flood');
    again.close();
    const afterRss = rssMb(server);
    console.log(`after the flood: server RSS ${afterRss.toFixed(1)} MB`);
    assert.ok(afterRss - before < 100, `RSS grew ${afterRss - before} MB`);
  });
});

describe('slow and fast clients', () => {
  let certs;
  let server;
  let live;

  before(async () => {
    certs = h.makeCerts();
    // Windows long enough that a burst always falls in one.
    server = await start(certs, ['--limit', 'request-time=2', '--limit', 'new-connections=30/10',
      '--limit', 'events=400/5']);
    live = await h.relayingSession(server, certs);
  });
  after(async () => {
    live.close();
    await server.stop();
    certs.cleanup();
  });

  it('answers new sessions past the limit with 429', async () => {
    const statuses = await Promise.all(Array.from({ length: 60 },
      () => httpsGet(server, certs, '127.0.0.4', '/signaling/?EIO=4&transport=polling')));
    const count = (s) => statuses.filter((x) => x === s).length;
    console.log(`60 new sessions at once from 127.0.0.4: ${count(200)} opened, ${count(429)} refused with 429`);
    assert.deepEqual([count(200), count(429)], [30, 30]);
    // The WebSocket way is refused the same way, with the status shown.
    const err = await h.connect(server, certs, { localAddress: '127.0.0.4' }).then(() => null, (e) => e);
    assert.match(String(err && err.description && err.description.message), /429/);
    await live.relays();
  });

  it('closes a TLS handshake never sent and HTTP headers sent a byte a second', async () => {
    const before = rssMb(server);
    const t0 = Date.now();
    const silent = net.connect({ host: '127.0.0.1', port: server.port, localAddress: '127.0.0.3' });
    silent.on('error', () => {});
    const silentClosed = closed(silent, t0);
    const slow = tls.connect({ host: '127.0.0.1', servername: 'localhost', port: server.port,
      ca: fs.readFileSync(certs.ca), localAddress: '127.0.0.3' });
    slow.on('error', () => {});
    await new Promise((resolve) => slow.once('secureConnect', resolve));
    const t1 = Date.now();
    const slowClosed = closed(slow, t1);
    const request = 'GET /signaling/?EIO=4&transport=polling HTTP/1.1\r\nHost: localhost\r\n\r\n';
    let sent = 0;
    const drip = setInterval(() => {
      if (sent < request.length && !slow.destroyed) slow.write(request[sent++]);
    }, 1000);
    const [silentS, slowS] = await Promise.all([silentClosed, slowClosed]);
    clearInterval(drip);
    await live.relays();
    console.log(`no TLS handshake: closed after ${silentS} s; headers at a byte a second: closed after ` +
      `${slowS} s (${sent} bytes); server RSS ${before.toFixed(1)} MB before, ${rssMb(server).toFixed(1)} MB after`);
    // Closed by the server's time-out (2 s here), not after the whole
    // request: it would have taken 70 s.
    assert.ok(silentS >= 1.5 && slowS >= 1.5, `${silentS} ${slowS}`);
    assert.ok(sent < request.length, `${sent} bytes`);
  });

  it('refuses a flood of events of any kind past the limit, and the socket recovers', async () => {
    const s = await h.connect(server, certs);
    let limited = 0;
    s.on('rateLimited', () => { limited++; });
    // 1 000 refused leaveRooms at once: the first 400 (events, here in 5 s)
    // are answered by the handler, the rest refused for the limit.
    const answers = await Promise.all(Array.from({ length: 1000 }, () => h.ack(s, 'leaveRoom')));
    const refused = answers.filter((a) => a.error === 'too many requests').length;
    console.log(`1 000 events at once: ${1000 - refused} answered, ${refused} refused for the limit`);
    assert.equal(refused, 600);
    // Each refusal's rateLimited comes before its answer.
    assert.equal(limited, 600);
    assert.equal(server.stderr.match(/limit events: /g).length, 1);
    // After the lock-out (5 s) the socket is served again.
    const deadline = Date.now() + 20000;
    let answer;
    do {
      await h.sleep(200);
      answer = await h.ack(s, 'leaveRoom');
    } while (answer.error === 'too many requests' && Date.now() < deadline);
    assert.deepEqual(answer, { ok: false, error: 'not in a room' });
    await live.relays();
    s.close();
  });

  it('cuts off a supporter that never reads instead of queueing for it', async () => {
    const hh = await h.host(server, certs);
    const s = await h.grantedSupporter(server, certs, hh);
    const before = rssMb(server);
    // The supporter stops reading its connection.
    s.io.engine.transport.ws._socket.pause();
    const bye = h.next(hh.socket, 'message', 30000);
    const text = 'y'.repeat(256 * 1024);
    let sent = 0;
    let byeSeen = false;
    bye.then(() => { byeSeen = true; }, () => {});
    // 100 messages of 256 KB (25 MB), paced inside the message limits.
    while (sent < 100 && !byeSeen) {
      for (let i = 0; i < 10; i++) hh.socket.emit('message', text);
      sent += 10;
      await h.sleep(100);
    }
    const peak = rssMb(server);
    assert.deepEqual(await bye, ['BYE']);
    await live.relays();
    const afterRss = rssMb(server);
    console.log(`a supporter that never reads: cut off after ${sent} messages of 256 KB; server RSS ` +
      `${before.toFixed(1)} MB before, ${peak.toFixed(1)} MB at the peak, ${afterRss.toFixed(1)} MB after`);
    assert.match(server.stderr, /limit queued-bytes: \d+ bytes queued for a client that does not read/);
    assert.ok(peak - before < 64, `RSS grew ${peak - before} MB`);
    hh.socket.close();
    s.close();
  });

  it('cuts off a long-polling supporter that stops polling', async () => {
    const hh = await h.host(server, certs);
    const request = (method, query, body) => new Promise((resolve, reject) => {
      const req = https.request({ host: '127.0.0.1', servername: 'localhost', port: server.port, method,
        path: `/signaling/?EIO=4&transport=polling${query}`, ca: fs.readFileSync(certs.ca), agent: false,
        headers: { 'Content-Type': 'text/plain;charset=UTF-8' } }, (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve(text));
      });
      req.on('error', reject);
      req.end(body);
    });
    const { sid } = JSON.parse((await request('GET', '')).slice(1));
    // Connects, asks and is granted, and never polls for what is sent to it.
    assert.equal(await request('POST', `&sid=${sid}`, '40'), 'ok');
    const asked = h.next(hh.socket, 'requestAccess');
    assert.equal(await request('POST', `&sid=${sid}`, '42["joinRoom",' + JSON.stringify(hh.room) + ',"Poll"]'), 'ok');
    await asked;
    hh.socket.emit('grantAccess', '');
    const bye = h.next(hh.socket, 'message', 30000);
    let byeSeen = false;
    bye.then(() => { byeSeen = true; }, () => {});
    const before = rssMb(server);
    const text = 'z'.repeat(256 * 1024);
    let sent = 0;
    while (sent < 100 && !byeSeen) {
      for (let i = 0; i < 10; i++) hh.socket.emit('message', text);
      sent += 10;
      await h.sleep(100);
    }
    assert.deepEqual(await bye, ['BYE']);
    const afterRss = rssMb(server);
    console.log(`a long-polling supporter that stops polling: cut off after ${sent} messages of 256 KB; ` +
      `server RSS ${before.toFixed(1)} MB before, ${afterRss.toFixed(1)} MB after`);
    // Cut for its queue (the heartbeat would have taken 45 s), as was the
    // WebSocket supporter before it.
    assert.equal(server.stderr.match(/limit queued-bytes: /g).length, 2);
    await live.relays();
    hh.socket.close();
  });
});
