'use strict';
// The console's STUN/TURN configuration in Chromium: whatever "servers"
// entry reaches it (from an older server, or a setting written by hand),
// the session starts with the URLs the browser can use. The real server's
// "servers" packet is rewritten on its way to the page, over long-polling
// and WebSocket alike; a socket.io-client plays the host and grants.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const { describe, it, before, after } = require('node:test');
const { chromium } = require('playwright-core');
const h = require('../harness');

const BROWSER = process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium';

function spkiOf(certFile) {
  const der = execFileSync('sh', ['-c', `openssl x509 -in "${certFile}" -pubkey -noout | ` +
                                        'openssl pkey -pubin -outform der']);
  return crypto.createHash('sha256').update(der).digest('base64');
}

// Socket.IO's "servers" event in an Engine.IO text payload, whatever it holds.
const SERVERS_PACKET = /42\["servers",\{[^}]*\}\]/g;

describe('supporter console, STUN/TURN entries', { timeout: 120000 }, () => {
  let certs;
  let server;
  let browser;

  before(async () => {
    certs = h.makeCerts();
    server = await h.startServer(certs);
    browser = await chromium.launch({
      executablePath: BROWSER,
      headless: true,
      args: ['--no-sandbox', `--ignore-certificate-errors-spki-list=${spkiOf(certs.cert)}`,
             '--disable-background-networking', '--disable-component-update', '--no-first-run'],
    });
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (certs) certs.cleanup();
  });

  // A console page that is sent `entry` as its "servers"; joins `room`.
  async function consoleWith(entry) {
    const page = await browser.newPage({ ignoreHTTPSErrors: true });
    const replaced = { count: 0 };
    const rewrite = (text) => text.replace(SERVERS_PACKET, () => {
      replaced.count++;
      return `42${JSON.stringify(['servers', entry])}`;
    });
    await page.route(/\/signaling\/\?.*transport=polling/, async (route) => {
      const response = await route.fetch();
      const body = await response.text();
      await route.fulfill({ response, body: rewrite(body) });
    });
    await page.routeWebSocket(/\/signaling\//, (ws) => {
      const upstream = ws.connectToServer();
      ws.onMessage((m) => upstream.send(m));
      upstream.onMessage((m) => ws.send(typeof m === 'string' ? rewrite(m) : m));
    });
    const warnings = [];
    page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
    await page.goto(`https://localhost:${server.port}/`);
    await page.waitForFunction(() => document.getElementById('link-state').dataset.state === 'online');
    return { page, warnings, replaced };
  }

  const stun = 'stun:127.0.0.1:3478';
  // [entry sent, warnings the console must give (a part of each)]
  const cases = [
    [{ urls: [], username: '', password: '' }, []],
    [{ urls: [''], username: '', password: '' }, ['""']],
    [{ urls: ['', 'stun:', 'http://127.0.0.1', stun, 'turn:127.0.0.1:3478'], username: '', password: '' },
     ['""', '"stun:"', '"http://127.0.0.1"', '"turn:127.0.0.1:3478"']],
    // The server's own field names: "password" is the browser's "credential".
    [{ urls: ['turn:127.0.0.1:3478?transport=udp', stun], username: 'u', password: 'p' }, []],
    [{ urls: stun }, []],
  ];

  for (const [entry, expected] of cases) {
    it(`starts a session when sent ${JSON.stringify(entry)}`, async () => {
      const { page, warnings, replaced } = await consoleWith(entry);
      const host = await h.host(server, certs);
      try {
        assert.ok(replaced.count >= 1, 'the servers packet was not rewritten');
        const asked = h.next(host.socket, 'requestAccess');
        await page.fill('#room-id', host.room);
        await page.fill('#your-name', 'Sam');
        await page.click('#join');
        await asked;
        const offer = h.next(host.socket, 'message', 10000);
        host.socket.emit('grantAccess', '');
        const [text] = await offer.catch((e) => [e.message]);
        // A console that cannot start says why and sends "BYE".
        assert.ok(text.startsWith('{'), `${text}; the page says "${await page.textContent('#join-message')}"`);
        assert.equal(JSON.parse(text).type, 'offer');
        assert.equal(await page.textContent('#join-message'), '');
        for (const part of expected) {
          assert.ok(warnings.some((w) => w.includes(part)), `no warning about ${part}: ${JSON.stringify(warnings)}`);
        }
        assert.equal(warnings.filter((w) => /ICE server/.test(w)).length, expected.length, JSON.stringify(warnings));
      } finally {
        host.socket.close();
        await page.close();
      }
    });
  }
});
