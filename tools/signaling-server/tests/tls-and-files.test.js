'use strict';
// Certificates from make-certs, TLS version limits, the static supporter
// route, and stopping on signals.

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const { describe, it, before, after } = require('node:test');
const h = require('./harness');

function openssl(args, input) {
  return spawnSync('openssl', args, { input: input ?? '', encoding: 'utf8', timeout: 10000 });
}

// Handshake result: { protocol } or { error }.
function handshake(port, opts) {
  return new Promise((resolve) => {
    const sock = tls.connect({ host: '127.0.0.1', port, servername: 'localhost', ...opts }, () => {
      const protocol = sock.getProtocol();
      sock.end();
      resolve({ protocol });
    });
    sock.on('error', (e) => resolve({ error: e.code || e.message }));
  });
}

describe('make-certs', () => {
  it('writes a CA and a server certificate that OpenSSL accepts for the given names', () => {
    const table = [
      { names: [], dns: ['localhost'], ips: ['127.0.0.1', '0:0:0:0:0:0:0:1'] },
      { names: ['deskhelp.test', '10.1.2.3', 'fe80::1'], dns: ['deskhelp.test'], ips: ['10.1.2.3', 'FE80:0:0:0:0:0:0:1'] },
    ];
    for (const { names, dns, ips } of table) {
      const c = h.makeCerts(names);
      try {
        for (const f of ['ca-key.pem', 'server-key.pem']) {
          assert.equal(fs.statSync(path.join(c.dir, f)).mode & 0o777, 0o600, f);
        }
        const v = openssl(['verify', '-CAfile', c.ca, '-purpose', 'sslserver', '-x509_strict', c.cert]);
        assert.equal(v.status, 0, v.stdout + v.stderr);
        const text = execFileSync('openssl', ['x509', '-in', c.cert, '-noout', '-text'], { encoding: 'utf8' });
        const san = /Subject Alternative Name:\s*\n\s*(.*)/.exec(text)[1];
        assert.deepEqual(san.split(', ').sort(),
            [...dns.map((d) => `DNS:${d}`), ...ips.map((i) => `IP Address:${i}`)].sort());
        assert.match(text, /CA:FALSE/);
        assert.match(text, /TLS Web Server Authentication/);
        const caText = execFileSync('openssl', ['x509', '-in', c.ca, '-noout', '-text'], { encoding: 'utf8' });
        assert.match(caText, /CA:TRUE/);
        assert.match(caText, /Certificate Sign/);
      } finally {
        c.cleanup();
      }
    }
    // Each run is its own CA: one run's CA does not vouch for another's cert.
    const a = h.makeCerts();
    const b = h.makeCerts();
    try {
      assert.notEqual(openssl(['verify', '-CAfile', a.ca, b.cert]).status, 0);
    } finally {
      a.cleanup();
      b.cleanup();
    }
  });

  it('refuses a missing directory argument or a bad name', () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-sig-bad-'));
    try {
      for (const args of [[], [dir, 'bad name'], [dir, '-rf'], [dir, 'a/b']]) {
        const r = spawnSync(h.MAKE_CERTS, args, { encoding: 'utf8' });
        assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
      }
      assert.deepEqual(fs.readdirSync(dir), []);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('TLS', () => {
  let certs;
  before(() => { certs = h.makeCerts(); });
  after(() => certs.cleanup());

  const ca = () => fs.readFileSync(certs.ca);

  it('serves TLS 1.2 and 1.3 by default, with a chain OpenSSL verifies for localhost', async () => {
    const server = await h.startServer(certs);
    try {
      assert.deepEqual(await handshake(server.port, { ca: ca(), maxVersion: 'TLSv1.2' }), { protocol: 'TLSv1.2' });
      assert.deepEqual(await handshake(server.port, { ca: ca(), minVersion: 'TLSv1.3' }), { protocol: 'TLSv1.3' });
      // The system store does not know the run's CA.
      assert.deepEqual(await handshake(server.port, {}), { error: 'UNABLE_TO_VERIFY_LEAF_SIGNATURE' });
      const r = openssl(['s_client', '-connect', `127.0.0.1:${server.port}`, '-servername', 'localhost',
        '-tls1_2', '-CAfile', certs.ca, '-verify_hostname', 'localhost', '-verify_return_error', '-brief']);
      assert.equal(r.status, 0, r.stderr);
      assert.match(r.stderr, /Verification: OK/);
    } finally {
      await server.stop();
    }
  });

  it('refuses a certificate for another name', async () => {
    const other = h.makeCerts(['elsewhere.test']);
    const server = await h.startServer(other);
    try {
      const r = await handshake(server.port, { ca: fs.readFileSync(other.ca) });
      assert.equal(r.error, 'ERR_TLS_CERT_ALTNAME_INVALID');
    } finally {
      await server.stop();
      other.cleanup();
    }
  });

  it('applies --tls-min and --tls-max', async () => {
    const table = [
      { args: ['--tls-min', 'TLSv1.3'], v12: false, v13: true },
      { args: ['--tls-max', 'TLSv1.2'], v12: true, v13: false },
      { args: ['--tls-min', 'TLSv1.2', '--tls-max', 'TLSv1.3'], v12: true, v13: true },
    ];
    for (const { args, v12, v13 } of table) {
      const server = await h.startServer(certs, args);
      try {
        const r12 = await handshake(server.port, { ca: ca(), maxVersion: 'TLSv1.2' });
        const r13 = await handshake(server.port, { ca: ca(), minVersion: 'TLSv1.3' });
        if (v12) assert.deepEqual(r12, { protocol: 'TLSv1.2' }, `${args}: TLS 1.2`);
        else assert.ok(r12.error, `${args}: TLS 1.2 accepted`);
        if (v13) assert.deepEqual(r13, { protocol: 'TLSv1.3' }, `${args}: TLS 1.3`);
        else assert.ok(r13.error, `${args}: TLS 1.3 accepted`);
        // Socket.IO works through whatever the limits allow.
        const s = await h.connect(server, certs);
        s.close();
      } finally {
        await server.stop();
      }
    }
  });
});

describe('supporter page route', () => {
  let certs;
  let server;
  let base;

  before(async () => {
    certs = h.makeCerts();
    base = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-sig-www-'));
    const www = path.join(base, 'supporter');
    fs.mkdirSync(path.join(www, 'sub'), { recursive: true });
    fs.writeFileSync(path.join(www, 'index.html'), '<!doctype html><title>supporter</title>');
    fs.writeFileSync(path.join(www, 'app.js'), 'console.log(1);');
    fs.writeFileSync(path.join(www, 'sub', 'style.css'), 'body{}');
    fs.writeFileSync(path.join(base, 'secret.txt'), 'SECRET-OUTSIDE');
    fs.symlinkSync(path.join(base, 'secret.txt'), path.join(www, 'link.txt'));
    fs.symlinkSync(base, path.join(www, 'up'));
    server = await h.startServer(certs, ['--test-pages', '--supporter-dir', www]);
  });
  after(async () => {
    await server.stop();
    certs.cleanup();
    fs.rmSync(base, { recursive: true, force: true });
  });

  function get(rawPath, method = 'GET', port = server.port) {
    return new Promise((resolve, reject) => {
      const req = https.request({ host: '127.0.0.1', servername: 'localhost', port,
        path: rawPath, method, ca: fs.readFileSync(certs.ca) }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'],
          location: res.headers.location, body }));
      });
      req.on('error', reject);
      req.end();
    });
  }

  it('serves the page folder under /supporter/', async () => {
    const table = [
      ['/supporter/', 200, 'text/html; charset=utf-8', /supporter/],
      ['/supporter/index.html?x=1', 200, 'text/html; charset=utf-8', /supporter/],
      ['/supporter/app.js', 200, 'text/javascript; charset=utf-8', /console/],
      ['/supporter/sub/style.css', 200, 'text/css; charset=utf-8', /body/],
      ['/supporter/sub/', 404],
      ['/supporter/missing.js', 404],
      ['/signaling/socket.io.min.js', 200],
      ['/', 200, 'text/html; charset=utf-8', /Supporter console/],
      ['/other', 404],
    ];
    for (const [p, status, type, body] of table) {
      const r = await get(p);
      assert.equal(r.status, status, p);
      if (type) assert.equal(r.type, type, p);
      if (body) assert.match(r.body, body, p);
    }
    assert.equal((await get('/supporter')).location, '/supporter/');
    assert.equal((await get('/supporter/', 'POST')).status, 405);
  });

  it('never serves anything outside the page folder', async () => {
    const attempts = [
      '/supporter/../secret.txt', '/supporter/%2e%2e/secret.txt', '/supporter/..%2fsecret.txt',
      '/supporter/%2e%2e%2fsecret.txt', '/supporter/sub/..%2f..%2fsecret.txt', '/supporter/..%5csecret.txt',
      '/supporter/%2fetc%2fpasswd', '/supporter//etc/passwd', '/supporter/link.txt', '/supporter/up/secret.txt',
      '/supporter/index.html%00.js', '/supporter/%E0%A4%A', '/supporter/./index.html',
      `/supporter/${'../'.repeat(20)}etc/passwd`, '/supporter/....//secret.txt',
    ];
    for (const p of attempts) {
      const r = await get(p);
      assert.ok(r.status === 404 || r.status === 400, `${p}: ${r.status}`);
      assert.ok(!r.body.includes('SECRET-OUTSIDE') && !r.body.includes('root:'), p);
    }
    assert.ok(server.alive());
  });

  it('serves the tree\'s test page only with --test-pages', async () => {
    const plain = await h.startServer(certs);
    const testing = await h.startServer(certs, ['--test-pages']);
    try {
      for (const p of ['/supporter/supporter.html', '/supporter/supporter.js', '/supporter']) {
        assert.equal((await get(p, 'GET', plain.port)).status, 404, p);
      }
      const page = await get('/supporter/supporter.html', 'GET', testing.port);
      assert.equal(page.status, 200);
      assert.equal(page.body, fs.readFileSync(path.join(path.dirname(h.SERVER_JS), '..', 'supporter', 'supporter.html'), 'utf8'));
      assert.equal((await get('/supporter', 'GET', testing.port)).location, '/supporter/');
      // The console is there either way.
      assert.equal((await get('/', 'GET', plain.port)).status, 200);
    } finally {
      await plain.stop();
      await testing.stop();
    }
  });

  it('answers 404 when the page folder does not exist', async () => {
    const s2 = await h.startServer(certs, ['--test-pages', '--supporter-dir', path.join(base, 'nonexistent')]);
    try {
      const r = await new Promise((resolve, reject) => {
        https.get({ host: '127.0.0.1', servername: 'localhost', port: s2.port, path: '/supporter/',
          ca: fs.readFileSync(certs.ca) }, (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
      });
      assert.equal(r, 404);
    } finally {
      await s2.stop();
    }
  });
});

describe('stopping', () => {
  it('exits with 0 on SIGTERM and SIGINT, also with clients connected', async () => {
    const certs = h.makeCerts();
    try {
      for (const sig of ['SIGTERM', 'SIGINT']) {
        const server = await h.startServer(certs);
        const hh = await h.host(server, certs);
        const started = Date.now();
        server.child.kill(sig);
        const { code } = await server.exited;
        hh.socket.close();
        assert.equal(code, 0, sig);
        assert.ok(Date.now() - started < 4000, `${sig} took ${Date.now() - started} ms`);
      }
    } finally {
      certs.cleanup();
    }
  });
});
