'use strict';
// Hostile signaling servers against the real host and the real console in
// Chromium (relay_world.js):
// - one in the middle that terminates both DTLS legs with peers of its own
//   and passes the screen on: both sides show a code, and the codes
//   differ;
// - one that only replaces the a=fingerprint of the supporter's offer: the
//   host refuses the connection (an ERROR in its log, the session failed,
//   no code and no picture), where it used to connect.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');
const { chromium } = require('playwright-core');
const { relayServer, FORGED } = require('./relay_world');
const { sw, w, hostCode, consoleSees, joinAndAllow, bothCodes } = require('./verification_world');

describe('the verification code against a hostile server', { timeout: 280000 }, () => {
  const skip = w.missing() || sw.missing('chromium');
  let world = null;
  let middleBrowser = null;
  let relay = null;
  let host = null;
  let supporter = null;

  before(async () => {
    if (skip) return;
    world = await w.startWorld();
    const spki = sw.spkiOf(world.certs.cert);
    middleBrowser = await chromium.launch({
      executablePath: sw.BROWSER, headless: true,
      args: ['--no-sandbox', '--allow-loopback-in-peer-connection',
             '--disable-features=WebRtcHideLocalIpsWithMdns',
             `--ignore-certificate-errors-spki-list=${spki}`,
             '--disable-background-networking', '--disable-component-update', '--no-first-run'],
    });
    // The middle's peers offer this machine's own addresses, as the host
    // does in the console's session tests: the two Chromiums' loopback
    // filters would leave neither a candidate for the other.
    relay = await relayServer(world.certs, { mode: 'mitm', browser: middleBrowser });
    host = await w.startHost({ x: world.x, tmp: world.tmp, address: 'localhost', port: relay.port,
                               ca: world.certs.ca });
    supporter = await sw.openBrowser('chromium', spki);
  });
  after(async () => {
    if (supporter) await supporter.browser.close().catch(() => {});
    if (relay) await relay.stop();
    if (middleBrowser) await middleBrowser.close().catch(() => {});
    if (host) await host.kill();
    await w.xw.stopAll();
    if (world) {
      world.certs.cleanup();
      require('node:fs').rmSync(world.tmp, { recursive: true, force: true });
    }
  });

  it('gives the two sides different codes when a relay terminates both legs', async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    const { page } = supporter;
    await joinAndAllow(host, page, relay.port);
    const codes = await bothCodes(host, page).catch(async (e) => {
      throw new Error(`${e.message}; the middle: ${JSON.stringify(await relay.middleState())}; ` +
                      `relay notes ${JSON.stringify(relay.log)}\nhost log:\n` +
                      host.logText().slice(-3000));
    });
    // The relay really is in the middle: the host's screen reaches the
    // console through its peers, and each side's connection is up.
    await w.xw.waitFor('the host\'s screen in the console, through the middle', async () =>
      (await consoleSees(page)).video > 0, 60000);
    const middle = await relay.middleState();
    console.log(`in the middle: host ${codes.host}, console ${codes.console.shown} ` +
                `(console's fingerprints from ${codes.console.verification.source}); ` +
                `the middle ${JSON.stringify(middle)}`);
    assert.equal(middle.toHost, 'connected');
    assert.equal(middle.toSupporter, 'connected');
    assert.ok(middle.hostTrack, 'the middle received the host\'s screen');
    assert.notEqual(codes.host, codes.console.shown, 'a relay in the middle must change the codes');

    await page.click('#end');
    await w.waitForPage(host, 'the session over on the host', (p) => !p.session, 30000);
    await w.xw.waitFor('the host\'s code gone', async () => (await hostCode(host)) === '', 15000);
  });

  it('refuses a supporter whose certificate is not the one its offer named', async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    relay.mode = 'fingerprint';
    const { page } = supporter;
    const logBefore = host.logText().length;
    await joinAndAllow(host, page, relay.port);
    // Watch both sides until the host has refused and the session is over.
    const seen = { hostCodes: new Set(), consoleCodes: new Set(), video: 0, frames: 0 };
    let last = null;
    await w.xw.waitFor('the host to refuse the connection and end the session', async () => {
      const code = await hostCode(host).catch(() => '');
      if (code) seen.hostCodes.add(code);
      const c = await consoleSees(page).catch(() => null);
      if (c) {
        if (c.shown) seen.consoleCodes.add(c.shown);
        seen.video = Math.max(seen.video, c.video);
      }
      last = { page: await host.page.state().catch(() => null), console: c };
      const log = host.logText().slice(logBefore);
      return /ERROR: DTLS: refusing the peer: its certificate is not the one its description named/
        .test(log) && last.page && !last.page.session && c && c.phase === 'join';
    }, 60000, 200).catch((e) => {
      throw new Error(`${e.message}; last ${JSON.stringify(last)}\nhost log:\n` +
                      host.logText().slice(logBefore).split('\n')
                        .filter((l) => /DTLS|ERROR|WARN/.test(l)).join('\n').slice(-3000));
    });
    const log = host.logText().slice(logBefore);
    console.log(`forged ${FORGED}: ${log.split('\n').filter((l) => /DTLS|failed/.test(l)).join(' | ')}`);
    assert.match(log, /ERROR: Conductor: the media session failed: the peer's identity/);
    assert.doesNotMatch(log, /verification code derived/);
    assert.deepEqual([...seen.hostCodes], [], 'the host showed no code');
    assert.deepEqual([...seen.consoleCodes], [], 'the console showed no code');
    assert.equal(seen.video, 0, 'no picture reached the console');
    assert.ok(relay.log.includes('BYE from the host'), `the host ended it: ${relay.log}`);
  });
});
