'use strict';
// The verification code through an honest relay, the bundled server: the
// real host's window and the real console, in Chromium and in Firefox ESR,
// show the same code, in two groups of four, with its line; it names the
// connection, so a page that loads again shows it again, and it goes when
// the session ends.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');
const { sw, w, hostCode, consoleSees, joinAndAllow, bothCodes } = require('./verification_world');

describe('the verification code through the bundled server', { timeout: 280000 }, () => {
  // The host's own addresses, as the console's session tests run it: Firefox
  // does not reach a host that offers 127.0.0.1 alone.
  const f = w.hostOnLoopback([], { DESKHELP_RTC_LOOPBACK: '0' });
  const browsers = [];
  before(f.setUp);
  after(async () => {
    for (const b of browsers) await b.close().catch(() => {});
    await f.tearDown();
  });

  for (const kind of ['chromium', 'firefox']) {
    it(`is the same on both sides with a ${kind} supporter`, async () => {
      if (f.skip) assert.fail(`cannot run: ${f.skip}`);
      const why = sw.missing(kind);
      if (why) assert.fail(`cannot run: ${why}`);
      const { browser, page } = await sw.openBrowser(kind, sw.spkiOf(f.world.certs.cert));
      browsers.push(browser);
      await joinAndAllow(f.host, page, f.server.port);
      const codes = await bothCodes(f.host, page).catch((e) => {
        throw new Error(`${e.message}\nhost log:\n${f.host.logText().slice(-4000)}`);
      });
      console.log(`${kind}: host ${codes.host}, console ${codes.console.shown} ` +
                  `(the console's fingerprints from ${codes.console.verification.source})`);
      assert.equal(codes.console.shown, codes.host);
      assert.equal(codes.console.verification.code, codes.host.replace(' ', ''));
      assert.equal(codes.console.label, "Compare this code with the person's");
      assert.equal(await f.host.page.evaluate(
        `document.getElementById('verification-label').textContent`),
                   "Compare this code with your supporter's");
      // The picture comes through the same connection.
      await w.xw.waitFor('the host\'s screen in the console', async () =>
        (await consoleSees(page)).video > 0, 60000);

      if (kind === 'chromium') {
        // A window page that loads again shows the running connection's code.
        await f.host.page.evaluate('window.__marked = true');
        await f.host.page.send('Page.reload', {});
        await w.xw.waitFor('the code after the reload', async () => {
          const fresh = await f.host.page.evaluate('window.__marked !== true').catch(() => false);
          return fresh && (await hostCode(f.host).catch(() => '')) === codes.host;
        }, 30000);
      }

      // The supporter ends the session: neither side shows a code any more.
      await page.click('#end');
      await w.waitForPage(f.host, 'the session over on the host', (p) => !p.session, 30000);
      await w.xw.waitFor('the host\'s code gone', async () => (await hostCode(f.host)) === '', 15000);
      assert.equal((await consoleSees(page)).shown, '');
      await browser.close();
      browsers.pop();
    });
  }
});
