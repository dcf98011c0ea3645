'use strict';
// The console's joining states in Chromium against the real server, with a
// socket.io-client in the host's place: a bad id, an unknown room, the
// person's time-out, a room that closes while waiting, cancelling, all from
// the keyboard alone, with the page's Content-Security-Policy in force; and
// the server going away.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { chromium } = require('playwright-core');
const h = require('../harness');

const BROWSER = process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium';
// Screen shots of the states, when DESKHELP_ARTEFACTS_DIR is set.
const SHOTS = process.env.DESKHELP_ARTEFACTS_DIR
  ? path.join(process.env.DESKHELP_ARTEFACTS_DIR, 'console') : '';
const shot = async (page, name) => {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `ui-${name}.png`) });
};

function spkiOf(certFile) {
  const der = execFileSync('sh', ['-c', `openssl x509 -in "${certFile}" -pubkey -noout | ` +
                                        'openssl pkey -pubin -outform der']);
  return crypto.createHash('sha256').update(der).digest('base64');
}

describe('supporter console, joining', { timeout: 120000 }, () => {
  let certs;
  let server;
  let browser;
  let page;

  before(async () => {
    certs = h.makeCerts();
    // Five wrong ids a minute: the last case but one runs over it.
    server = await h.startServer(certs, ['--request-timeout', '1500', '--limit', 'wrong-ids=5/60']);
    browser = await chromium.launch({
      executablePath: BROWSER,
      headless: true,
      args: ['--no-sandbox', `--ignore-certificate-errors-spki-list=${spkiOf(certs.cert)}`,
             '--disable-background-networking', '--disable-component-update', '--no-first-run'],
    });
    page = await browser.newPage({ viewport: { width: 900, height: 700 } });
    await page.addInitScript(() => {
      window.violations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    await page.goto(`https://localhost:${server.port}/`);
    await page.waitForFunction(() => document.getElementById('link-state').dataset.state === 'online');
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (certs) certs.cleanup();
  });

  const message = () => page.textContent('#join-message');
  const visible = (id) => page.isVisible(`#${id}`);
  // Fills the form and sends it with the keyboard alone.
  async function joinByKeyboard(room, name) {
    await page.focus('#room-id');
    await page.keyboard.press('Control+A');
    await page.keyboard.type(room);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Control+A');
    await page.keyboard.type(name);
    await page.keyboard.press('Enter');
  }

  it('labels every control and starts with the focus on the id', async () => {
    const unlabelled = await page.evaluate(() => [...document.querySelectorAll('input, button, video')]
      .filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label') &&
                      !el.textContent.trim())
      .map((el) => el.id));
    assert.deepEqual(unlabelled, []);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'room-id');
    // One view at a time.
    assert.deepEqual(await Promise.all(['join-view', 'wait-view', 'session-view'].map(visible)),
                     [true, false, false]);
    await shot(page, 'join');
  });

  it('refuses an id that is not ten digits, and an unknown room', async () => {
    await joinByKeyboard('12 34', 'Sam');
    assert.match(await message(), /ten-digit ID/);
    assert.equal(await page.getAttribute('#room-id', 'aria-invalid'), 'true');
    await joinByKeyboard('000 000 0000', 'Sam');
    await page.waitForFunction(() => /No one is waiting/.test(
      document.getElementById('join-message').textContent));
    assert.ok(await visible('join-view'));
  });

  it('waits, then tells of a time-out, a closed room and a cancelled request', async () => {
    const host = await h.host(server, certs);
    try {
      const spoken = host.room.replace(/(\d{3})(?=\d)/g, '$1 ');
      const asked = h.next(host.socket, 'requestAccess');
      await joinByKeyboard(spoken, 'Sam Supporter');
      assert.deepEqual(await asked, ['Sam Supporter']);
      await page.waitForSelector('#wait-view', { state: 'visible' });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'wait-title');
      assert.deepEqual(await Promise.all(['join-view', 'wait-view', 'session-view'].map(visible)),
                       [false, true, false]);
      await shot(page, 'waiting');
      // Nobody answers: the server denies after 1.5 s.
      await page.waitForSelector('#join-view', { state: 'visible', timeout: 10000 });
      assert.match(await message(), /did not answer in time/);
      await shot(page, 'timed-out');

      // The host goes away while we wait.
      await joinByKeyboard(spoken, 'Sam Supporter');
      await page.waitForSelector('#wait-view', { state: 'visible' });
      host.socket.disconnect();
      await page.waitForSelector('#join-view', { state: 'visible', timeout: 10000 });
      assert.match(await message(), /no longer in use/);
    } finally {
      host.socket.close();
    }

    // Cancel, from the keyboard: the host hears nothing more and the room is
    // free for the next request.
    const host2 = await h.host(server, certs);
    try {
      await joinByKeyboard(host2.room, 'Sam');
      await page.waitForSelector('#wait-view', { state: 'visible' });
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'cancel');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#join-view', { state: 'visible' });
      assert.match(await message(), /cancelled/);
      const other = await h.connect(server, certs);
      const r = await h.ack(other, 'joinRoom', host2.room, 'Other');
      assert.equal(r.ok, true, JSON.stringify(r));
      other.close();
    } finally {
      host2.socket.close();
    }
    assert.deepEqual(await page.evaluate(() => window.violations), []);
  });

  it('ends a granted session whose room closes before the host answered', async () => {
    const host = await h.host(server, certs);
    try {
      const asked = h.next(host.socket, 'requestAccess');
      await joinByKeyboard(host.room, 'Sam');
      await asked;
      const offer = h.next(host.socket, 'message');
      host.socket.emit('grantAccess', '');
      await page.waitForSelector('#session-view', { state: 'visible' });
      await offer;
      // No answer comes: the person took a new id. A peer connection that
      // never got an answer cannot go on without the server.
      host.socket.emit('createRoom', '', () => {});
      await page.waitForSelector('#join-view', { state: 'visible', timeout: 10000 });
    } finally {
      host.socket.close();
    }
  });

  // Locks this address out of joining: only the lost server comes after.
  it('says when there were too many attempts, and for how long', async () => {
    let shown = '';
    for (let i = 0; i < 8 && !/Too many/.test(shown); i++) {
      await page.evaluate(() => { document.getElementById('join-message').textContent = ''; });
      await joinByKeyboard(`000 000 000${i}`, 'Sam');
      await page.waitForFunction(() => document.getElementById('join-message').textContent !== '');
      shown = await message();
    }
    assert.equal(shown, 'Too many attempts. Try again in 60 s.');
    assert.ok(await visible('join-view'));
    assert.equal(await page.isDisabled('#join'), false);
  });

  it('shows a lost server and does not let anyone ask meanwhile', async () => {
    assert.equal(await page.isDisabled('#join'), false);
    await server.stop();
    await page.waitForFunction(() =>
      document.getElementById('link-state').textContent === 'Reconnecting…');
    assert.equal(await page.isDisabled('#join'), true);
  });
});
