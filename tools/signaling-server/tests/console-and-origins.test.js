'use strict';
// The supporter console served at / (its own folder only, with a strict
// Content-Security-Policy) and --allowed-origins: which browser pages may
// open a Socket.IO connection.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { describe, it, before, after } = require('node:test');
const WebSocket = require('ws');
const h = require('./harness');

function get(server, certs, rawPath, headers = {}, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', servername: 'localhost', port: server.port,
      path: rawPath, method, headers, ca: fs.readFileSync(certs.ca) }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('console route', () => {
  let certs;
  let server;
  let base;

  before(async () => {
    certs = h.makeCerts();
    base = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-sig-console-'));
    const www = path.join(base, 'console');
    fs.mkdirSync(path.join(www, 'img'), { recursive: true });
    fs.writeFileSync(path.join(www, 'index.html'), '<!doctype html><title>console</title>');
    fs.writeFileSync(path.join(www, 'app.js'), 'run();');
    fs.writeFileSync(path.join(www, 'img', 'logo.svg'), '<svg/>');
    fs.writeFileSync(path.join(base, 'secret.txt'), 'SECRET-OUTSIDE');
    fs.symlinkSync(path.join(base, 'secret.txt'), path.join(www, 'link.txt'));
    fs.symlinkSync(base, path.join(www, 'up'));
    server = await h.startServer(certs, ['--console-dir', www]);
  });
  after(async () => {
    await server.stop();
    certs.cleanup();
    fs.rmSync(base, { recursive: true, force: true });
  });

  it('serves its folder at / with content types and a strict policy', async () => {
    const table = [
      ['/', 200, 'text/html; charset=utf-8', /console/],
      ['/?room=1', 200, 'text/html; charset=utf-8', /console/],
      ['/index.html', 200, 'text/html; charset=utf-8', /console/],
      ['/app.js', 200, 'text/javascript; charset=utf-8', /run/],
      ['/img/logo.svg', 200, 'image/svg+xml', /svg/],
      ['/img/', 404],
      ['/missing.css', 404],
    ];
    for (const [p, status, type, body] of table) {
      const r = await get(server, certs, p);
      assert.equal(r.status, status, p);
      const csp = r.headers['content-security-policy'];
      assert.match(csp, /default-src 'none'/, p);
      assert.match(csp, /script-src 'self'(;|$)/, p);
      assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval|\*/, p);
      assert.match(csp, /frame-ancestors 'none'/, p);
      assert.equal(r.headers['x-content-type-options'], 'nosniff', p);
      if (type) assert.equal(r.headers['content-type'], type, p);
      if (body) assert.match(r.body, body, p);
    }
    assert.equal((await get(server, certs, '/', {}, 'POST')).status, 405);
    // The routes beside it keep their own answers.
    const client = await get(server, certs, '/signaling/socket.io.min.js');
    assert.equal(client.status, 200);
    assert.match(client.body, /io/);
  });

  it('never serves anything outside its folder', async () => {
    const attempts = [
      '/../secret.txt', '/%2e%2e/secret.txt', '/..%2fsecret.txt', '/%2e%2e%2fsecret.txt',
      '/img/..%2f..%2fsecret.txt', '/..%5csecret.txt', '/%2fetc%2fpasswd', '//etc/passwd',
      '/link.txt', '/up/secret.txt', '/index.html%00.js', '/%E0%A4%A', '/./index.html',
      `/${'../'.repeat(20)}etc/passwd`, '/....//secret.txt',
    ];
    for (const p of attempts) {
      const r = await get(server, certs, p);
      assert.ok(r.status === 404 || r.status === 400, `${p}: ${r.status}`);
      assert.ok(!r.body.includes('SECRET-OUTSIDE') && !r.body.includes('root:'), p);
    }
    assert.ok(server.alive());
  });

  it('serves the real console with nothing from elsewhere', async () => {
    const s2 = await h.startServer(certs);
    try {
      const page = await get(s2, certs, '/');
      assert.equal(page.status, 200);
      // Every script and style sheet the page names comes from this server.
      const refs = [...page.body.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1])
        .filter((r) => !r.startsWith('#'));
      assert.ok(refs.length >= 4, refs.join(' '));
      for (const ref of refs) {
        assert.ok(!/^[a-z]+:|^\/\//i.test(ref), `external reference ${ref}`);
        const r = await get(s2, certs, new URL(ref, 'https://x/').pathname);
        assert.equal(r.status, 200, ref);
      }
      assert.doesNotMatch(page.body, /<script>|\sstyle=|\son[a-z]+=/, 'inline script or style');
    } finally {
      await s2.stop();
    }
  });
});

describe('--allowed-origins', () => {
  let certs;
  before(() => { certs = h.makeCerts(); });
  after(() => certs.cleanup());

  // Opens a raw Engine.IO WebSocket with the given Origin header (none when
  // undefined): 'open', 'refused' (a 4xx answer) or what else happened.
  function tryOrigin(server, origin) {
    return new Promise((resolve) => {
      const ws = new WebSocket(`wss://localhost:${server.port}/signaling/?EIO=4&transport=websocket`,
        { ca: fs.readFileSync(certs.ca), ...(origin === undefined ? {} : { origin }) });
      ws.on('open', () => { ws.close(); resolve('open'); });
      ws.on('unexpected-response', (req, res) => {
        resolve(res.statusCode >= 400 && res.statusCode < 500 ? 'refused' : res.statusCode);
        req.destroy();
      });
      ws.on('error', (e) => resolve(`error ${e.message}`));
    });
  }

  // And the long-polling handshake, which browsers also use.
  async function tryPolling(server, origin) {
    const r = await get(server, certs, '/signaling/?EIO=4&transport=polling',
                        { Host: `localhost:${server.port}`,
                          ...(origin === undefined ? {} : { Origin: origin }) });
    return r.status;
  }

  it('lets only listed, own and origin-less clients connect', async () => {
    const table = [
      // [server args, origin, expected]
      [[], undefined, 'open'],
      [[], 'https://localhost:PORT', 'open'],
      [[], 'https://evil.example', 'refused'],
      [[], 'null', 'refused'],
      [['--allowed-origins', 'https://help.example.com,https://b.example:8443'],
        'https://help.example.com', 'open'],
      [['--allowed-origins', 'https://help.example.com,https://b.example:8443'],
        'https://b.example:8443', 'open'],
      [['--allowed-origins', 'https://help.example.com,https://b.example:8443'],
        'https://b.example', 'refused'],
      [['--allowed-origins', 'https://help.example.com'], 'http://help.example.com', 'refused'],
      [['--allowed-origins', 'https://help.example.com'], 'https://help.example.com.evil', 'refused'],
      [['--allowed-origins', 'https://help.example.com'], undefined, 'open'],
      [['--allowed-origins', 'https://help.example.com'], 'https://localhost:PORT', 'open'],
      [['--allowed-origins', ' HTTPS://Help.Example.com/ '], 'https://help.example.com', 'open'],
    ];
    const servers = new Map();
    try {
      for (const [args, origin, expected] of table) {
        const key = args.join(' ');
        if (!servers.has(key)) servers.set(key, await h.startServer(certs, args));
        const server = servers.get(key);
        const o = origin && origin.replace('PORT', server.port);
        assert.equal(await tryOrigin(server, o), expected, `${key} / ${o}`);
        const polled = await tryPolling(server, o);
        assert.equal(polled === 200 ? 'open' : polled, expected === 'open' ? 'open' : 403,
                     `polling ${key} / ${o}`);
      }
      // A refused browser is logged; the server goes on.
      const s = servers.get('');
      assert.match(s.stderr, /refused a connection from origin "https:\/\/evil.example"/);
      const sock = await h.connect(s, certs);
      sock.close();
    } finally {
      for (const s of servers.values()) await s.stop();
    }
  });

  it('refuses a malformed list at start-up', () => {
    for (const bad of ['', 'help.example.com', 'https://a.example/path', 'ftp://a.example',
                       'https://a.example,*']) {
      const r = spawnSync(process.execPath, [h.SERVER_JS, '--port', '0', '--cert', certs.cert,
        '--key', certs.key, '--allowed-origins', bad], { encoding: 'utf8', timeout: 10000 });
      assert.equal(r.status, 2, `${JSON.stringify(bad)}: ${r.stderr}`);
      assert.match(r.stderr, /origin/, bad);
    }
  });
});
